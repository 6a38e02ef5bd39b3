/*
 * Checks the carried page against the page build on disk, and the policy step that every HTML load
 * goes through. The asset tests take the script and stylesheet names from page_keys(), so they do
 * not depend on what the build calls those files. The policy tests call policy_for_load() directly
 * with a counter in place of random nonces, which makes the expected documents and headers exact.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "shell/policy.h"

namespace fs = std::filesystem;

namespace {

// The page build that the program carries (MERIDALE_PAGE_DIST is set by the build).
std::string dist_file(const std::string& key) {
  // The key's leading "/" is cut because joining an absolute path would discard the build
  // directory. A file that cannot be opened reads as empty.
  std::ifstream in(fs::path(MERIDALE_PAGE_DIST) / key.substr(1), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string key_ending(const char* extension) {
  for (const auto& key : shell::page_keys())
    if (key.ends_with(extension)) return key;
  return "";
}

TEST(Assets, TheCarriedPageIsThePageBuildByteForByte) {
  const auto keys = shell::page_keys();
  // Ends the test on a wrong count, since keys.back() below needs a list that is not empty.
  ASSERT_EQ(keys.size(), 3u);
  const std::string script = key_ending(".js"), style = key_ending(".css");
  EXPECT_TRUE(script.starts_with("/assets/")) << script;
  EXPECT_TRUE(style.starts_with("/assets/")) << style;
  // The keys are sorted, and "/assets/" comes before "/index.html" because "a" comes before "i".
  EXPECT_EQ(keys.back(), "/index.html");

  for (const auto& [key, type] : {std::pair{script, "text/javascript"},
                                  std::pair{style, "text/css"}}) {
    const auto served = shell::serve(key);
    EXPECT_EQ(served.body, dist_file(key)) << key;
    EXPECT_EQ(served.content_type, type);
    EXPECT_EQ(served.policy, "");
  }
  // The document, once its nonces are put back as the placeholder, is the build's document.
  const auto page = shell::serve("/index.html");
  EXPECT_EQ(page.content_type, "text/html");
  // The pattern covers the whole header, so the replacement leaves only the digits. It recovers
  // one nonce, the last in the header, so the comparison below relies on the document having a
  // single nonce.
  const std::string nonce = std::regex_replace(
      page.policy, std::regex(".*'nonce-([0-9]+)'.*"), "$1");
  std::string restored = page.body;
  for (size_t at; (at = restored.find(nonce)) != std::string::npos;)
    restored.replace(at, nonce.size(), "__MERIDALE_STYLE_NONCE__");
  EXPECT_EQ(restored, dist_file("/index.html"));
  // The document names the carried script and stylesheet by their keys.
  EXPECT_NE(page.body.find("\"" + script + "\""), std::string::npos);
  EXPECT_NE(page.body.find("\"" + style + "\""), std::string::npos);
}

TEST(Assets, KeyLookupFallsBackToThePage) {
  const std::string script = key_ending(".js");
  const std::string script_name = script.substr(8);  // after "/assets/"
  // Dot segments are not resolved: "/../index.html" is compared as it stands, matches no key and
  // gets the page through the fallback. "/%zz" keeps its "%" and ends the same way.
  const struct {
    std::string request;
    std::string key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index", "/index.html"},  // the path + ".html"
      {"/index.html?x=1#top", "/index.html"},
      {script, script},
      {script.substr(1), script},                  // no leading "/"
      {"//" + script.substr(1), script},           // one leading "/" only
      {"/assets/" + script_name + "?v=2", script},
      {"/%61ssets/" + script_name, script},        // percent-decoded
      {"/assets%2F" + script_name, script},
      {"/assets/", "/index.html"},
      {"/assets", "/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/%ff%fe", "/index.html"},                  // ill-formed UTF-8
      {"/%zz", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::lookup_key(c.request), c.key) << c.request;
  // The type follows the key that was found, not the extension that was asked for.
  EXPECT_EQ(shell::serve("/no/such/file.png").content_type, "text/html");
}

TEST(Assets, EveryLoadOfThePageHasItsOwnNonceInDocumentAndHeader) {
  const auto first = shell::serve("/index.html");
  const auto second = shell::serve("/");
  const std::regex header(
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "
      "'nonce-([0-9]+)'");
  std::smatch a, b;
  // These matches must stop the test on failure, because the captured nonces are read below.
  ASSERT_TRUE(std::regex_match(first.policy, a, header)) << first.policy;
  ASSERT_TRUE(std::regex_match(second.policy, b, header)) << second.policy;
  EXPECT_NE(a[1].str(), b[1].str());
  EXPECT_NE(first.body.find("nonce=\"" + a[1].str() + "\""), std::string::npos);
  EXPECT_NE(second.body.find("nonce=\"" + b[1].str() + "\""), std::string::npos);
  EXPECT_EQ(first.body.find("__MERIDALE_STYLE_NONCE__"), std::string::npos);
  // A shorter number would have to lie below 10^19, while 2^128 is about 3.4 * 10^38.
  EXPECT_GE(a[1].str().size(), 20u);  // 128 random bits in decimal: rarely fewer digits
}

TEST(Policy, EachPlaceholderGetsItsOwnNonceInDocumentOrder) {
  // The count runs on through all the cases, so the rows depend on their order: the first uses 1,
  // the second 2 and 3, the third 4.
  int next = 0;
  const auto counter = [&next] { return std::to_string(++next); };
  // The second row has no style-src, so one is added with 'self' and both nonces. The third shows
  // the nonce joining a style-src that is not last, with stray spaces removed and the order of
  // directives kept.
  const struct {
    const char* document;
    const char* configured;
    const char* expected_document;
    const char* expected_header;
  } cases[] = {
      {"<style nonce=\"@\"></style>", "default-src 'self'; style-src 'self' 'unsafe-inline'",
       "<style nonce=\"1\"></style>",
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1'"},
      {"@ and @", "default-src 'self'", "2 and 3",
       "default-src 'self'; style-src 'self' 'nonce-2' 'nonce-3'"},
      {"@", "  style-src   'unsafe-inline' ;img-src data: ", "4",
       "style-src 'self' 'unsafe-inline' 'nonce-4'; img-src data:"},
      {"no placeholder", "default-src 'self';  img-src 'self' data:;",
       "no placeholder", "default-src 'self'; img-src 'self' data:"},
  };
  for (const auto& c : cases) {
    const auto load = shell::policy_for_load(c.document, c.configured, "@", counter);
    EXPECT_EQ(load.document, c.expected_document);
    EXPECT_EQ(load.header, c.expected_header);
  }
}

TEST(Policy, NoncesAreDecimalAndFresh) {
  const std::string a = shell::new_nonce(), b = shell::new_nonce();
  EXPECT_NE(a, b);
  // The whole text must match, so a leading zero is accepted only for the number 0 itself.
  EXPECT_TRUE(std::regex_match(a, std::regex("[1-9][0-9]*|0")));
  EXPECT_LE(a.size(), 39u);  // 2^128 has 39 digits
}

}  // namespace
