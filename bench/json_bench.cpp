// json_bench: reading the account tree reply, the biggest text the program reads, with the
// program's own reader against simdjson, for time, memory and strictness.
//
// A tree reply of --files files spread over --folders top-level folders is made in memory in the
// form the service sends (object form, keys in declared order, 64-digit hashes, short ids). Each
// reader turns it into the same std::vector<cloud::RemoteNode> under the same rules for the
// nodes (object form only: keys in any order, unknown keys skipped, a repeated known key fails,
// missing required keys fail, null only for the optional fields):
//   ours        cloud::read_reply<TreeBody>, the program's path from reply text to nodes
//   ours, scan  json::Reader passing over the same text without building anything (the floor
//               of the reader itself)
//   simdjson dom       the library's whole-document parse, then its tree copied into nodes
//   simdjson dom, parse only   the same without the copy into nodes, with a fresh parser and
//               with one parser kept from an earlier read (the floor of the library)
//   simdjson ondemand  the library's lazy iteration straight into nodes (needs the text in a
//               padded buffer; the copy into it is timed apart)
// Time (wall, and the thread's CPU time with the kernel's share) is the median of --runs, each
// run on a fresh result; the ratio is of wall times. Memory: "kept" is the heap that the
// result holds once the reader's own buffers are gone (mallinfo2), "peak" the growth of the
// process's peak resident size over one read (VmHWM after writing "5" to /proc/self/clear_refs,
// malloc_trim first), both per node, beside the reply text that every reader reads from.
//
// Then a table of small texts through each reader, for the rules the program reads by
// (RFC 8259 exactly, no byte-order mark, a repeated key seen, integers only in range, a lone
// surrogate escape read as U+FFFD, a skipped member's value still well-formed): what each
// reader makes of it, marked "!" where that is not what the rules want.
//
//   json_bench [--files N] [--folders N] [--runs N] [--only speed|rules|ours]
//     N may end in k. --only ours times the program's reader alone (for a profile).
#include <malloc.h>
#include <simdjson.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_read.h"
#include "bench/bench_support.h"
#include "state/records.h"

namespace {

using cloud::RemoteNode;
using Clock = std::chrono::steady_clock;
namespace sj = simdjson;

const char* const kProgram = "json_bench";

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  std::exit(1);
}

// ---- options ----

struct Options {
  uint64_t files = 100000;
  uint64_t folders = 1000;
  int runs = 5;
  std::string only;
};

uint64_t count_in(std::string_view text, const char* what) {
  uint64_t scale = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    scale = 1000;
    text.remove_suffix(1);
  }
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') die(std::string(what) + " takes a count");
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (text.empty() || n == 0) die(std::string(what) + " takes a count above 0");
  return n * scale;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die("usage: json_bench [--files N] [--folders N] [--runs N] [--only speed|rules|ours]");
    const std::string_view value = argv[++i];
    if (arg == "--files") o.files = count_in(value, "--files");
    else if (arg == "--folders") o.folders = count_in(value, "--folders");
    else if (arg == "--runs") o.runs = static_cast<int>(count_in(value, "--runs"));
    else if (arg == "--only" && (value == "speed" || value == "rules" || value == "ours"))
      o.only = value;
    else die("unknown option " + std::string(arg));
  }
  return o;
}

// ---- the reply text ----

std::string hex_hash(uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kHex[x & 15];
  }
  return out;
}

void add_node(std::string& out, const std::string& id, const std::string* parent,
              const std::string& name, bool folder, uint64_t seed) {
  out += "{\"id\":\"" + id + "\",\"parentId\":";
  out += parent ? "\"" + *parent + "\"" : std::string("null");
  out += ",\"name\":\"" + name + "\",\"kind\":\"" + (folder ? "folder" : "file") + "\"";
  out += ",\"size\":" + std::to_string(folder ? 0 : 1024 + seed % 4096);
  out += ",\"sha256\":" + (folder ? std::string("null") : "\"" + hex_hash(seed) + "\"");
  out += ",\"updatedAt\":" + std::to_string(1765000000000 + seed * 37);
  out += ",\"shared\":false,\"writable\":true,\"preview\":" + std::string(seed % 3 ? "false" : "true");
  out += '}';
}

std::string numbered(char letter, uint64_t n, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%c%0*llu", letter, width, static_cast<unsigned long long>(n));
  return text;
}

std::string tree_reply(uint64_t files, uint64_t folders) {
  std::string out =
      "{\"user\":{\"name\":\"Bench User\",\"email\":\"bench@example.invalid\",\"plan\":\"basic\"},"
      "\"nodes\":[";
  std::vector<std::string> folder_ids;
  for (uint64_t f = 0; f < folders; ++f) {
    folder_ids.push_back(numbered('n', f + 1, 4));
    if (f) out += ',';
    add_node(out, folder_ids.back(), nullptr, numbered('d', f, 4), true, f);
  }
  for (uint64_t i = 0; i < files; ++i) {
    if (folders || i) out += ',';
    add_node(out, numbered('n', folders + i + 1, 4), &folder_ids[i % folders],
             numbered('f', i, 7) + ".txt", false, i);
  }
  out += "],\"devices\":[{\"kind\":\"desktop\",\"label\":\"bench\",\"seenAt\":1765000000000,"
         "\"current\":true}],\"space\":{\"usedBytes\":123456789,\"quotaBytes\":10737418240},"
         "\"revision\":\"r1\",\"notices\":[]}";
  return out;
}

// ---- memory ----

size_t heap_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// ---- the simdjson readers (object form of the nodes, as the bench's reply holds) ----

// The node fields in declared order, as the program's table has them.
constexpr std::array<std::string_view, 10> kNodeKeys = {
    "id", "parentId", "name", "kind", "size", "sha256", "updatedAt", "shared", "writable", "preview"};
constexpr uint32_t kNodeRequired = 1u << 0 | 1u << 2 | 1u << 3 | 1u << 4;

int node_key(std::string_view key) {
  for (size_t i = 0; i < kNodeKeys.size(); ++i)
    if (kNodeKeys[i] == key) return static_cast<int>(i);
  return -1;
}

// Reads one field's value into the node: V is dom::element or ondemand::value.
template <class V>
bool read_node_field(int index, V value, RemoteNode& node) {
  auto text = [&](auto& out) {
    std::string_view s;
    if (value.get_string().get(s)) return false;
    using Text = std::decay_t<decltype(out)>;
    if constexpr (std::is_same_v<Text, std::string>) out.assign(s);
    else out = Text(s);  // a kind held compactly
    return true;
  };
  auto optional_text = [&](auto& out) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    std::string_view s;
    if (value.get_string().get(s)) return false;
    if constexpr (requires { out.assign(s); }) out.assign(s);  // a hash held compactly
    else out.emplace(s);
    return true;
  };
  switch (index) {
    case 0: return text(node.id);
    case 1: return optional_text(node.parent_id);
    case 2: return text(node.name);
    case 3: return text(node.kind);
    case 4: return !value.get_uint64().get(node.size);
    case 5: return optional_text(node.sha256);
    case 6: return !value.get_int64().get(node.updated_at);
    case 7: return !value.get_bool().get(node.shared);
    case 8: return !value.get_bool().get(node.writable);
    case 9: return !value.get_bool().get(node.preview);
  }
  return false;
}

std::optional<std::vector<RemoteNode>> dom_nodes(sj::dom::parser& parser, const sj::padded_string& text) {
  sj::dom::element root;
  if (parser.parse(text).get(root)) return std::nullopt;
  sj::dom::array list;
  if (root["nodes"].get_array().get(list)) return std::nullopt;
  std::vector<RemoteNode> nodes;
  for (sj::dom::element item : list) {
    sj::dom::object object;
    if (item.get_object().get(object)) return std::nullopt;
    RemoteNode& node = nodes.emplace_back();
    uint32_t given = 0;
    for (sj::dom::key_value_pair field : object) {
      const int index = node_key(field.key);
      if (index < 0) continue;
      if (given & (1u << index)) return std::nullopt;
      given |= 1u << index;
      if (!read_node_field(index, field.value, node)) return std::nullopt;
    }
    if ((given & kNodeRequired) != kNodeRequired) return std::nullopt;
  }
  return nodes;
}

// simdjson 3.0's ondemand document has no end check of its own: past the last token its
// location is out of bounds.
bool ended(sj::ondemand::document& doc) { return doc.current_location().error() == sj::OUT_OF_BOUNDS; }

std::optional<std::vector<RemoteNode>> ondemand_nodes(sj::ondemand::parser& parser,
                                                      const sj::padded_string& text) {
  sj::ondemand::document doc;
  if (parser.iterate(text).get(doc)) return std::nullopt;
  sj::ondemand::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  std::vector<RemoteNode> nodes;
  bool seen_nodes = false;
  for (auto top : root) {
    std::string_view key;
    if (top.unescaped_key().get(key)) return std::nullopt;
    if (key != "nodes") continue;
    if (std::exchange(seen_nodes, true)) return std::nullopt;
    sj::ondemand::array list;
    if (top.value().get_array().get(list)) return std::nullopt;
    for (auto item : list) {
      sj::ondemand::object object;
      if (item.get_object().get(object)) return std::nullopt;
      RemoteNode& node = nodes.emplace_back();
      uint32_t given = 0;
      for (auto field : object) {
        std::string_view name;
        if (field.unescaped_key().get(name)) return std::nullopt;
        const int index = node_key(name);
        if (index < 0) continue;
        if (given & (1u << index)) return std::nullopt;
        given |= 1u << index;
        if (!read_node_field(index, field.value(), node)) return std::nullopt;
      }
      if ((given & kNodeRequired) != kNodeRequired) return std::nullopt;
    }
  }
  if (!seen_nodes || !ended(doc)) return std::nullopt;
  return nodes;
}

// ---- speed and memory ----

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// CPU time of the calling thread, the kernel's share (page faults) included: on a busy machine
// it varies less than the wall time.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  double kept = 0;  // bytes per node the result holds
  double peak = 0;  // bytes per node of peak growth; < 0 when unknown
};

// Times `read` (which returns the node count and keeps its result alive in `hold` until the
// probe has looked) over `runs` runs.
Figures run_reader(int runs, size_t expected,
                   const std::function<size_t(std::vector<RemoteNode>& hold)>& read) {
  std::vector<double> times, cpus, kept, peaks;
  for (int run = 0; run < runs; ++run) {
    std::vector<RemoteNode> hold;
    const size_t heap_before = heap_bytes();
    const bench::PeakProbe probe;
    const double cpu = thread_cpu_seconds();
    const auto start = Clock::now();
    const size_t count = read(hold);
    times.push_back(seconds_since(start));
    cpus.push_back(thread_cpu_seconds() - cpu);
    if (count != expected) die("a reader gave " + std::to_string(count) + " nodes, not " +
                               std::to_string(expected));
    kept.push_back(static_cast<double>(heap_bytes() - heap_before) / static_cast<double>(count));
    const long grown = probe.exact() ? probe.grown_kb() * 1024 : -1;
    peaks.push_back(grown < 0 ? -1 : static_cast<double>(grown) / static_cast<double>(count));
  }
  return {median(times), median(cpus), median(kept), median(peaks)};
}

void print_line(const char* name, const Figures& f, double base_seconds, size_t text_bytes) {
  const double mb_s = static_cast<double>(text_bytes) / f.seconds / 1e6;
  std::printf("  %-26s %7.1f ms %6.0f MB/s %5.2fx  cpu %7.1f ms  kept %4.0f B/node  peak %4.0f B/node\n",
              name, f.seconds * 1e3, mb_s, f.seconds / base_seconds, f.cpu * 1e3, f.kept, f.peak);
}

void speed(const Options& o) {
  const std::string body = tree_reply(o.files, o.folders);
  const size_t nodes = o.files + o.folders;
  std::printf("tree reply: %llu files in %llu folders, %zu nodes, %.1f MB of text (%.0f B/node)\n",
              static_cast<unsigned long long>(o.files), static_cast<unsigned long long>(o.folders),
              nodes, static_cast<double>(body.size()) / 1e6,
              static_cast<double>(body.size()) / static_cast<double>(nodes));
  std::printf("sizeof(cloud::RemoteNode) = %zu B; medians of %d runs; ratio = time / ours\n",
              sizeof(RemoteNode), o.runs);

  const Figures ours = run_reader(o.runs, nodes, [&](std::vector<RemoteNode>& hold) {
    auto tree = cloud::read_reply<cloud::TreeBody>(body);
    if (!tree) die("the program's reader failed: " + tree.error());
    hold = std::move(tree->nodes);
    return hold.size();
  });
  print_line("ours (read_reply)", ours, ours.seconds, body.size());
  if (o.only == "ours") return;

  const Figures scan = run_reader(o.runs, nodes, [&](std::vector<RemoteNode>&) {
    json::Reader reader(body);
    if (!reader.skip_value() || !reader.finish()) die("the scan failed: " + reader.error());
    return nodes;
  });
  print_line("ours, scan only", scan, ours.seconds, body.size());

  std::vector<double> copies;
  for (int run = 0; run < o.runs; ++run) {
    const auto start = Clock::now();
    const sj::padded_string padded(body);
    copies.push_back(seconds_since(start));
  }
  const sj::padded_string padded(body);

  {
    const Figures dom = run_reader(o.runs, nodes, [&](std::vector<RemoteNode>& hold) {
      sj::dom::parser parser;  // a fresh parser, as one read a pass would make
      auto read = dom_nodes(parser, padded);
      if (!read) die("simdjson dom failed");
      hold = std::move(*read);
      return hold.size();
    });
    print_line("simdjson dom", dom, ours.seconds, body.size());
  }
  {
    const Figures parse = run_reader(o.runs, nodes, [&](std::vector<RemoteNode>&) {
      sj::dom::parser parser;
      sj::dom::element root;
      if (parser.parse(padded).get(root)) die("simdjson dom failed");
      return nodes;
    });
    print_line("simdjson dom, parse only", parse, ours.seconds, body.size());
    // One parser kept across reads: its buffers stay allocated (and resident) between them.
    sj::dom::parser kept;
    sj::dom::element root;
    if (kept.parse(padded).get(root)) die("simdjson dom failed");
    const Figures reused = run_reader(o.runs, nodes, [&](std::vector<RemoteNode>&) {
      if (kept.parse(padded).get(root)) die("simdjson dom failed");
      return nodes;
    });
    print_line("  the same, parser kept", reused, ours.seconds, body.size());
  }
  {
    const Figures lazy = run_reader(o.runs, nodes, [&](std::vector<RemoteNode>& hold) {
      sj::ondemand::parser parser;
      auto read = ondemand_nodes(parser, padded);
      if (!read) die("simdjson ondemand failed");
      hold = std::move(*read);
      return hold.size();
    });
    print_line("simdjson ondemand", lazy, ours.seconds, body.size());
  }
  std::printf("  (simdjson needs the text padded: copying it there took %.1f ms, not counted above;\n"
              "   dom runs the %s kernel, picked at run time; ondemand the %s kernel, fixed when\n"
              "   this program was compiled)\n",
              median(copies) * 1e3, sj::get_active_implementation()->name().c_str(),
              sj::builtin_implementation()->name().c_str());
}

// ---- rules ----

// What is asked of the text: any value, an integer, a string, the keys of an object, or the
// member "a" (an unsigned integer) of an object whose other members are skipped, as a record
// reader skips keys it does not know.
enum class Ask { value, uint, sint, text, keys, member };

struct Case {
  const char* name;
  std::string_view text;
  Ask ask;
  const char* rule;  // what the program's rules want
};

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string ours_on(const Case& c) {
  json::Reader r(c.text);
  std::string out;
  bool ok = false;
  switch (c.ask) {
    case Ask::value: ok = r.skip_value(); out = "read"; break;
    case Ask::uint: {
      uint64_t v = 0;
      ok = r.read_unsigned(UINT64_MAX, v);
      out = std::to_string(v);
      break;
    }
    case Ask::sint: {
      int64_t v = 0;
      ok = r.read_signed(v);
      out = std::to_string(v);
      break;
    }
    case Ask::text: {
      std::string v;
      ok = r.read_string(v);
      out = "\"" + printable(v) + "\"";
      break;
    }
    case Ask::keys: {
      int keys = 0;
      std::string_view key;
      ok = r.begin_object();
      while (ok && r.next_key(key)) {
        ++keys;
        if (!r.skip_value()) break;
      }
      ok = ok && !r.failed();
      out = std::to_string(keys) + " keys seen";
      break;
    }
    case Ask::member: {
      uint64_t a = 0;
      std::string_view key;
      ok = r.begin_object();
      while (ok && r.next_key(key)) ok = key == "a" ? r.read_unsigned(UINT64_MAX, a) : r.skip_value();
      ok = ok && !r.failed();
      out = "a = " + std::to_string(a);
      break;
    }
  }
  if (!ok || !r.finish()) return "fails";
  return out;
}

// The library's failure by the name of its error code, short enough for the table.
std::string error_text(sj::error_code e) {
  const char* name = nullptr;
  switch (e) {
    case sj::TAPE_ERROR: name = "TAPE_ERROR"; break;
    case sj::DEPTH_ERROR: name = "DEPTH_ERROR"; break;
    case sj::STRING_ERROR: name = "STRING_ERROR"; break;
    case sj::T_ATOM_ERROR: name = "T_ATOM_ERROR"; break;
    case sj::NUMBER_ERROR: name = "NUMBER_ERROR"; break;
    case sj::UTF8_ERROR: name = "UTF8_ERROR"; break;
    case sj::EMPTY: name = "EMPTY"; break;
    case sj::UNESCAPED_CHARS: name = "UNESCAPED_CHARS"; break;
    case sj::INCORRECT_TYPE: name = "INCORRECT_TYPE"; break;
    case sj::NUMBER_OUT_OF_RANGE: name = "NUMBER_OUT_OF_RANGE"; break;
    case sj::TRAILING_CONTENT: name = "TRAILING_CONTENT"; break;
    default: name = sj::error_message(e); break;
  }
  return std::string("fails: ") + name;
}

std::string dom_on(const Case& c) {
  sj::dom::parser parser;
  const sj::padded_string text(c.text);
  sj::dom::element root;
  if (auto e = parser.parse(text).get(root)) return error_text(e);
  switch (c.ask) {
    case Ask::value: return "read";
    case Ask::uint: {
      uint64_t v = 0;
      if (auto e = root.get_uint64().get(v)) return error_text(e);
      return std::to_string(v);
    }
    case Ask::sint: {
      int64_t v = 0;
      if (auto e = root.get_int64().get(v)) return error_text(e);
      return std::to_string(v);
    }
    case Ask::text: {
      std::string_view v;
      if (auto e = root.get_string().get(v)) return error_text(e);
      return "\"" + printable(v) + "\"";
    }
    case Ask::keys: {
      sj::dom::object object;
      if (auto e = root.get_object().get(object)) return error_text(e);
      int keys = 0;
      for ([[maybe_unused]] auto field : object) ++keys;
      return std::to_string(keys) + " keys seen";
    }
    case Ask::member: {
      uint64_t a = 0;
      if (auto e = root["a"].get_uint64().get(a)) return error_text(e);
      return "a = " + std::to_string(a);
    }
  }
  return "?";
}

// Walks a whole ondemand value, asking for every scalar, as a reader of a record would.
sj::error_code walk(sj::ondemand::value value) {
  sj::ondemand::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case sj::ondemand::json_type::object: {
      sj::ondemand::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (auto e = walk(field.value())) return e;
      }
      return sj::SUCCESS;
    }
    case sj::ondemand::json_type::array: {
      sj::ondemand::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto item : array) {
        sj::ondemand::value inner;
        if (auto e = item.get(inner)) return e;
        if (auto e = walk(inner)) return e;
      }
      return sj::SUCCESS;
    }
    case sj::ondemand::json_type::string: return value.get_string().error();
    case sj::ondemand::json_type::number: return value.get_number().error();
    case sj::ondemand::json_type::boolean: return value.get_bool().error();
    case sj::ondemand::json_type::null: return value.is_null() ? sj::SUCCESS : sj::N_ATOM_ERROR;
  }
  return sj::TAPE_ERROR;
}

std::string ondemand_on(const Case& c) {
  sj::ondemand::parser parser;
  const sj::padded_string text(c.text);
  sj::ondemand::document doc;
  if (auto e = parser.iterate(text).get(doc)) return error_text(e);
  std::string out;
  switch (c.ask) {
    case Ask::value: {
      // A scalar document is read through the document itself; containers through a value.
      sj::ondemand::json_type type;
      if (auto e = doc.type().get(type)) return error_text(e);
      if (type == sj::ondemand::json_type::object || type == sj::ondemand::json_type::array) {
        sj::ondemand::value value;
        if (auto e = doc.get_value().get(value)) return error_text(e);
        if (auto e = walk(value)) return error_text(e);
      } else if (auto e = doc.raw_json_token().error()) {
        return error_text(e);
      }
      out = "read";
      break;
    }
    case Ask::uint: {
      uint64_t v = 0;
      if (auto e = doc.get_uint64().get(v)) return error_text(e);
      out = std::to_string(v);
      break;
    }
    case Ask::sint: {
      int64_t v = 0;
      if (auto e = doc.get_int64().get(v)) return error_text(e);
      out = std::to_string(v);
      break;
    }
    case Ask::text: {
      std::string_view v;
      if (auto e = doc.get_string().get(v)) return error_text(e);
      out = "\"" + printable(v) + "\"";
      break;
    }
    case Ask::keys: {
      sj::ondemand::object object;
      if (auto e = doc.get_object().get(object)) return error_text(e);
      int keys = 0;
      for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return error_text(e);
        ++keys;
      }
      out = std::to_string(keys) + " keys seen";
      break;
    }
    case Ask::member: {
      sj::ondemand::object object;
      if (auto e = doc.get_object().get(object)) return error_text(e);
      uint64_t a = 0;
      for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return error_text(e);
        if (key != "a") continue;
        if (auto e = field.value().get_uint64().get(a)) return error_text(e);
      }
      out = "a = " + std::to_string(a);
      break;
    }
  }
  if (!ended(doc)) return "fails: text after the value";
  return out;
}

std::string deep_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void rules() {
  using namespace std::string_view_literals;
  static const std::string deep = "{\"unknown\":" + deep_array(2000) + "}";
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}", Ask::value, "fails"},
      {"repeated key", R"({"id":"a","id":"b"})", Ask::keys, "2 keys seen"},
      {"uint64 max", "18446744073709551615", Ask::uint, "18446744073709551615"},
      {"uint64 max + 1", "18446744073709551616", Ask::uint, "fails"},
      {"int64 min", "-9223372036854775808", Ask::sint, "-9223372036854775808"},
      {"int64 min - 1", "-9223372036854775809", Ask::sint, "fails"},
      {"-0 as unsigned", "-0", Ask::uint, "0"},
      {"1.0 as integer", "1.0", Ask::sint, "fails"},
      {"1e2 as integer", "1e2", Ask::sint, "fails"},
      {"lone high surrogate", R"("\ud800x")", Ask::text, "\"\\xEF\\xBF\\xBDx\""},
      {"lone low surrogate", R"("\udc00")", Ask::text, "\"\\xEF\\xBF\\xBD\""},
      {"high surrogate, then A", R"("\ud800\u0041")", Ask::text, "\"\\xEF\\xBF\\xBDA\""},
      {"surrogate pair", R"("\ud83d\ude00")", Ask::text, "\"\\xF0\\x9F\\x98\\x80\""},
      {"invalid UTF-8", "\"\xC3\x28\"", Ask::text, "fails"},
      {"overlong UTF-8", "\"\xC0\xAF\"", Ask::text, "fails"},
      {"surrogate in UTF-8", "\"\xED\xA0\x80\"", Ask::text, "fails"},
      {"raw control character", "\"a\x01z\""sv, Ask::text, "fails"},
      {"raw tab in a string", "\"a\tz\"", Ask::text, "fails"},
      {"invalid escape", R"("\x41")", Ask::text, "fails"},
      {"short \\u escape", R"("\u12")", Ask::text, "fails"},
      {"leading zero", "[01]", Ask::value, "fails"},
      {"1.", "[1.]", Ask::value, "fails"},
      {".5", "[.5]", Ask::value, "fails"},
      {"+1", "[+1]", Ask::value, "fails"},
      {"NaN", "[NaN]", Ask::value, "fails"},
      {"trailing comma in array", "[1,]", Ask::value, "fails"},
      {"trailing comma in object", R"({"a":1,})", Ask::value, "fails"},
      {"comment", "/**/[1]", Ask::value, "fails"},
      {"single quotes", "['a']", Ask::value, "fails"},
      {"form feed as space", "\f[1]", Ask::value, "fails"},
      {"text after the value", "{} x", Ask::value, "fails"},
      {"two values", "{}{}", Ask::value, "fails"},
      {"NUL after the value", "{}\0"sv, Ask::value, "fails"},
      {"empty text", "", Ask::value, "fails"},
      {"white space only", " \n", Ask::value, "fails"},
      {"tru", "[tru]", Ask::value, "fails"},
      {"truex", "[truex]", Ask::value, "fails"},
      {"2,000 nested arrays (skipped)", deep, Ask::value, "read"},
      {"skipped member: [tru]", R"({"x":[tru],"a":1})", Ask::member, "fails"},
      {"skipped member: 01", R"({"x":01,"a":1})", Ask::member, "fails"},
      {"skipped member: -", R"({"x":-,"a":1})", Ask::member, "fails"},
      {"skipped member: \\q", R"({"x":"\q","a":1})", Ask::member, "fails"},
      {"well-formed skipped member", R"({"x":[true,-1.5e3,"\u00e9"],"a":1})", Ask::member,
       "a = 1"},
  };
  std::printf("\n%-30s %-24s %-24s %-24s %s\n", "text", "rule", "ours", "simdjson dom",
              "simdjson ondemand");
  int ours_off = 0, dom_off = 0, lazy_off = 0;
  for (const Case& c : cases) {
    const std::string ours = ours_on(c), dom = dom_on(c), lazy = ondemand_on(c);
    auto agrees = [&](const std::string& got) {
      return got.starts_with("fails") ? std::string_view(c.rule) == "fails" : got == c.rule;
    };
    ours_off += !agrees(ours);
    dom_off += !agrees(dom);
    lazy_off += !agrees(lazy);
    auto mark = [&](const std::string& got) { return (agrees(got) ? "  " : "! ") + got; };
    std::printf("%-30s %-24s %-24s %-24s %s\n", c.name, c.rule, mark(ours).c_str(),
                mark(dom).c_str(), mark(lazy).c_str());
  }
  std::printf("texts read against the rules (marked !): ours %d, simdjson dom %d, ondemand %d of %zu\n",
              ours_off, dom_off, lazy_off, cases.size());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (o.only != "rules") speed(o);
  if (o.only.empty() || o.only == "rules") rules();
  return 0;
}
