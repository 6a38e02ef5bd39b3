/*
 * Builds the document and the policy header for one load. policy_for_load() copies the document
 * piece by piece, drawing a nonce at each placeholder, then takes the configured policy apart with
 * parse(), extends it through add_sources() and puts it together again with join(). new_nonce()
 * supplies the nonces unless the caller passes another source.
 */
#include "shell/policy.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace shell {
namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    // Without a further separator the end is the text's length, so pos passes it and the loop
    // stops. Empty parts are dropped: "a;;b" gives "a" and "b".
    const size_t end = std::min(text.find_first_of(separators, pos), text.size());
    if (end > pos) parts.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> directives;
  for (const auto& part : split(policy, ";")) {
    auto words = split(part, " \t\n\r\f");
    if (words.empty()) continue;
    Directive d{words.front(), {}};
    d.sources.assign(words.begin() + 1, words.end());
    directives.push_back(std::move(d));
  }
  return directives;
}

std::string join(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& sources) {
  auto it = directives.begin();
  while (it != directives.end() && it->name != name) ++it;
  // Inserting can move the elements, so the iterator is taken anew from the answer of insert().
  if (it == directives.end()) it = directives.insert(it, Directive{std::string(name), {}});
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.insert(it->sources.begin(), "'self'");
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

}  // namespace

std::string new_nonce() {
  unsigned __int128 value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Serving the page under a guessable nonce would defeat the policy.
      std::fputs("MERIDALE: no random numbers for the page's nonce\n", stderr);
      std::abort();
    }
    // getrandom() may deliver fewer bytes than asked for; the next round fills in the rest.
    got += static_cast<size_t>(n);
  }
  std::string digits;
  do {
    // Digits come lowest first and go in at the front: 305 grows as "5", "05", "305". The loop
    // body runs once even for zero, which gives "0".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

LoadPolicy policy_for_load(std::string_view document, std::string_view configured_policy,
                           std::string_view placeholder,
                           const std::function<std::string()>& nonce) {
  LoadPolicy load;
  std::vector<std::string> sources;
  size_t pos = 0;
  // An empty placeholder would be found again and again without moving pos, and the loop would
  // never end. With the placeholder "P" and the nonces 7 and 8, "aPbP" becomes "a7b8".
  for (size_t at; !placeholder.empty() && (at = document.find(placeholder, pos)) != document.npos;
       pos = at + placeholder.size()) {
    // Drawn once and used twice: the text and the policy must carry the same value, or the browser
    // would refuse the style.
    const std::string n = nonce();
    load.document.append(document.substr(pos, at - pos)).append(n);
    sources.push_back("'nonce-" + n + "'");
  }
  load.document.append(document.substr(pos));
  auto directives = parse(configured_policy);
  if (!sources.empty()) add_sources(directives, "style-src", sources);
  load.header = join(directives);
  return load;
}

}  // namespace shell
