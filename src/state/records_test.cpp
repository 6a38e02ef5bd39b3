/*
 * Feeds JSON texts to read_reply and write_json and checks the values, the refusals, the error
 * texts and the exact bytes written. Three helpers wrap a few fields in an otherwise complete
 * reply, so a row shows just the part under test, and expect_outcomes runs tables of bodies that
 * must read or fail. Two more tests exercise NodeHash and NodeKind directly through construction,
 * comparison, copy, move and assignment, then through a reply. The closing tests check the writers
 * alone and then read lists and write them back. The tests share constant texts and no changing
 * state, so their order does not matter.
 */
#include "state/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace cloud {
namespace {

// One row of a table: a whole reply body, and whether read_reply must accept it. It says nothing
// about the values read or the error given; those have tests of their own.
struct Case {
  std::string body;
  bool reads;
};

// T appears in no parameter, so each caller must name the record. EXPECT lets the remaining rows
// run after a mismatch, and the body in the message tells which row it was. The error is taken
// only when the read failed, since a successful result has none to show.
template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto result = read_reply<T>(c.body);
    EXPECT_EQ(result.has_value(), c.reads)
        << c.body << (result ? std::string() : "\n  error: " + result.error());
  }
}

// `fields` spliced into an otherwise valid node.
std::string node_with(const std::string& fields) {
  // The node still lacks its required "size", so `fields` has to supply it and starts without a
  // comma. For example, "size":0 gives {"node":{"id":"a","name":"n","kind":"file","size":0}}.
  // Giving "name" again therefore makes a repeated key.
  return R"({"node":{"id":"a","name":"n","kind":"file",)" + fields + "}}";
}

// These three hold every required key of their record and leave out optional ones. kMember has no
// "color", "spacePercent", "accessMode" or "folderIds", so rows that use it also show that those
// may be missing.
const std::string kUser = R"({"name":"Ann","email":"ann@example.com","plan":"Free"})";
const std::string kNode = R"({"id":"a","name":"n","kind":"file","size":3})";
const std::string kMember =
    R"({"id":"m","name":"Bo","email":"bo@x","role":"Collaborator","you":false,"accessAll":true})";

// `fields` follows the finished "nodes" list at the top level of the tree, so it is either empty
// or begins with a comma.
std::string tree_with(const std::string& fields) {
  return R"({"user":)" + kUser + R"(,"nodes":[)" + kNode + "]" + fields + "}";
}

// `fields` lands inside the "group" object, after "maxUsers", and must begin with a comma. The two
// closing braces end the group and then the reply.
std::string group_with(const std::string& fields) {
  return R"({"space":{"usedBytes":1,"quotaBytes":2},"group":{"maxUsers":5)" + fields + "}}";
}

TEST(Records, NodeDefaultsAndParentId) {
  // kNode carries just the four required keys, so the checks below on the other fields see
  // defaults.
  const auto minimal = read_reply<NodeWrap>(R"({"node":)" + kNode + "}");
  ASSERT_TRUE(minimal) << minimal.error();
  const RemoteNode& n = minimal->node;
  EXPECT_EQ(n.id, "a");
  EXPECT_EQ(n.name, "n");
  EXPECT_EQ(n.kind, "file");
  EXPECT_EQ(n.size, 3u);
  EXPECT_EQ(n.parent_id, std::nullopt);
  EXPECT_EQ(n.sha256, std::nullopt);
  EXPECT_EQ(n.updated_at, 0);
  EXPECT_FALSE(n.shared);
  // The one flag that defaults to true: a node whose reply leaves out "writable" must not turn
  // read-only.
  EXPECT_TRUE(n.writable);
  EXPECT_FALSE(n.preview);

  // A missing key and a null both give nothing, but "" must stay a text that is present, because
  // the two mean different places in the tree. The last row puts "parentId" ahead of "size" to
  // show that key order is free.
  struct ParentCase { std::string fields; std::optional<std::string> parent; };
  const ParentCase parents[] = {
      {R"("size":1)", std::nullopt},
      {R"("size":1,"parentId":null)", std::nullopt},
      {R"("size":1,"parentId":"")", ""},
      {R"("parentId":"p1","size":1)", "p1"},
  };
  for (const auto& c : parents) {
    const auto read = read_reply<NodeWrap>(node_with(c.fields));
    ASSERT_TRUE(read) << c.fields << ": " << read.error();
    EXPECT_EQ(read->node.parent_id, c.parent) << c.fields;
  }
}

TEST(Records, NodeFieldsAreStrict) {
  // The limits are those of the field types: 18446744073709551615 is 2^64 - 1, and one more must
  // fail instead of wrapping to 0. For the signed "updatedAt", -2^63 reads and 2^63 fails. The
  // form of the number counts as well as its value: 1.0 and 1e3 are whole numbers but not integer
  // tokens, while -0 is one and fits an unsigned field.
  expect_outcomes<NodeWrap>({
      {node_with(R"("size":0)"), true},
      {node_with(R"("size":18446744073709551615)"), true},
      {node_with(R"("size":-0)"), true},
      {node_with(R"("size":-1)"), false},
      {node_with(R"("size":1.5)"), false},
      {node_with(R"("size":1.0)"), false},
      {node_with(R"("size":1e3)"), false},
      {node_with(R"("size":"3")"), false},
      {node_with(R"("size":18446744073709551616)"), false},
      {node_with(R"("size":1,"updatedAt":-9223372036854775808)"), true},
      {node_with(R"("size":1,"updatedAt":9223372036854775808)"), false},
      {node_with(R"("size":1,"writable":false,"shared":true,"preview":true)"), true},
      {node_with(R"("size":1,"writable":null)"), false},  // null only where optional
      {node_with(R"("size":1,"writable":1)"), false},
      {node_with(R"("size":1,"shared":"true")"), false},
      {node_with(R"("size":1,"updatedAt":null)"), false},
      {node_with(R"("size":1,"sha256":null)"), true},
      {node_with(R"("size":1,"sha256":7)"), false},
      {node_with(R"("size":null)"), false},
      {R"({"node":{"ID":"a","name":"n","kind":"file","size":1}})", false},  // case counts
      {R"({"node":{"id":"a","name":"n","kind":"file"}})", false},
      {node_with(R"("size":1,"name":"n")"), false},  // repeated, even with an equal value
      {node_with(R"("size":1,"n\u0061me":"m")"), false},  // escapes resolved before matching
      {R"({"node":null})", false},
      {R"({"node":"a"})", false},
      {R"({"node":)" + kNode + R"(,"node":)" + kNode + "}", false},
  });
}

// A node's hash holds the usual 64 lower-case digits compactly and any other text as it came:
// every text reads back exactly, and compares equal to itself only.
TEST(Records, NodeHashKeepsEveryTextExactly) {
  // 20 digits and 44 more make the 64 that allow the compact form.
  const std::string usual = "0123456789abcdef00ff" + std::string(44, 'e');
  // In upper case the digits stand for the same 32 bytes. Packing them would give lower case back,
  // so this text has to be kept as it came.
  std::string upper = usual;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Differs from `usual` in the last digit alone, so only the last of the 32 bytes differs (ee
  // against ef). A comparison that stopped short would call the two equal.
  std::string one_off = usual;
  one_off.back() = 'f';
  // Around the one usual form stand its near misses: 63 digits, 65 digits, and 64 characters
  // ending in a "g" that is no hexadecimal digit. "ab" and "" are far too short, yet must be kept
  // too.
  const std::string texts[] = {
      usual, upper, usual.substr(1), usual + "0", std::string(63, 'a') + "g", "ab", "", one_off,
  };
  for (const std::string& text : texts) {
    const NodeHash hash(text);
    ASSERT_TRUE(hash.has_value()) << text;
    EXPECT_EQ(*hash, text);
    // The arrow returns a temporary that holds the text and lives until the end of this statement;
    // a pointer kept from it would dangle.
    EXPECT_EQ(hash->size(), text.size());
    EXPECT_EQ(hash.value_or("none"), text);
    EXPECT_TRUE(hash == text);
    // Every text meets every other, so digests are compared with digests, digests with kept texts,
    // and kept texts with each other. Each pair is tried against a plain text and against a second
    // hash, which are separate operators.
    for (const std::string& other : texts) {
      EXPECT_EQ(hash == other, other == text) << text << " against " << other;
      EXPECT_EQ(hash == NodeHash(other), other == text) << text << " against " << other;
    }
    EXPECT_FALSE(hash == std::nullopt);
    EXPECT_FALSE(hash == NodeHash());

    // Read from a reply, the same text comes back.
    const auto read = read_reply<NodeWrap>(node_with(R"("size":1,"sha256":")" + text + "\""));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->node.sha256, text);
  }
  const NodeHash nothing;
  EXPECT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.value_or("none"), "none");
  EXPECT_TRUE(nothing == std::nullopt);
  EXPECT_FALSE(nothing == "");  // nothing is no text, not even the empty one
  // An empty optional becomes nothing, not an empty text; a filled one goes through the same
  // assign as a plain text.
  EXPECT_EQ(NodeHash(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(NodeHash(std::optional<std::string>(usual)), usual);
}

TEST(Records, NodeHashCopiesAndMoves) {
  const std::string usual(64, 'c');
  // One value for each way of holding: a digest, an owned text, and nothing. Copying and moving
  // must treat the three differently, since only the owned text has memory to duplicate or hand
  // over.
  for (const NodeHash& original : {NodeHash(usual), NodeHash("ab"), NodeHash()}) {
    NodeHash copy = original;
    EXPECT_EQ(copy, original);
    NodeHash moved = std::move(copy);
    EXPECT_EQ(moved, original);
    // The source has to give up its text when moved from; otherwise both destructors would release
    // the same one.
    EXPECT_FALSE(copy.has_value());  // NOLINT(bugprone-use-after-move): a moved-from hash is nothing
    // Assignment over each kind of held value, itself included.
    for (const NodeHash& before : {NodeHash(usual), NodeHash("xyz"), NodeHash()}) {
      NodeHash target = before;
      target = original;
      EXPECT_EQ(target, original);
      NodeHash from = original;
      target = before;
      target = std::move(from);
      EXPECT_EQ(target, original);
      // `*&target` is the target itself. An assignment that released the held text before copying
      // would read freed memory here when the value is "ab".
      target = *&target;
      EXPECT_EQ(target, original);
    }
    // A hash stays usable after reset: it takes a short text while holding nothing, and then a
    // digest in place of that text.
    NodeHash reset = original;
    reset.reset();
    EXPECT_EQ(reset, std::nullopt);
    reset.assign("q");
    EXPECT_EQ(reset, "q");
    reset.assign(usual);  // from a kept text to a digest
    EXPECT_EQ(reset, usual);
  }
}

// A node's kind shares the usual texts and keeps any other as it came.
TEST(Records, NodeKindKeepsEveryText) {
  // The first three are the usual kinds and the empty one. "Folder" and "file " differ from usual
  // kinds by case and by a trailing space, and must not be folded into them.
  const std::string texts[] = {"folder", "file", "", "alias", "Folder", "file "};
  for (const std::string& text : texts) {
    const NodeKind kind(text);
    // Binds to the string the kind already holds, without a copy, so the reference is good only as
    // long as `kind` lives.
    const std::string& held = kind;
    EXPECT_EQ(held, text);
    EXPECT_EQ(std::string_view(kind), text);
    for (const std::string& other : texts) {
      EXPECT_EQ(kind == other, other == text) << text << " against " << other;
      EXPECT_EQ(kind == NodeKind(other), other == text) << text << " against " << other;
    }
    // Copies, moves and assignments over each kind of held text, itself included.
    for (const std::string& before : texts) {
      NodeKind target(before);
      target = kind;
      EXPECT_EQ(target, text);
      NodeKind from = kind;
      NodeKind moved(std::move(from));
      EXPECT_EQ(moved, text);
      // The move leaves the source pointing at the shared empty text, which keeps it readable and
      // leaves the moved text with a single owner.
      EXPECT_EQ(from, "");  // NOLINT(bugprone-use-after-move): a moved-from kind is empty
      target = NodeKind(before);
      // Assignment takes its argument by value and swaps, so the old text of `target` goes away
      // with that argument. The self-assignment below works for the same reason: the copy is
      // complete before anything is released.
      target = std::move(moved);
      EXPECT_EQ(target, text);
      target = *&target;
      EXPECT_EQ(target, text);
    }
    const auto read = read_reply<NodeWrap>(
        R"({"node":{"id":"a","name":"n","size":1,"kind":")" + text + "\"}}");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->node.kind, text);
  }
  EXPECT_EQ(NodeKind(), "");
}

TEST(Records, UnknownKeysAreSkippedWithTheirValues) {
  // The "size" and "id" inside the skipped "x" must not reach the node's own fields. "x" also
  // comes three times, which is allowed because only known keys may not repeat.
  const auto read = read_reply<NodeWrap>(node_with(
      R"("x":{"size":[1,{"y":null}],"id":"no"},"size":9,"x":[],"x":1.5e7,"extra":"\u00e9")"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->node.size, 9u);
  EXPECT_EQ(read->node.id, "a");
  expect_outcomes<NodeWrap>({
      {node_with(R"("size":1,"x":[1,])"), false},  // skipped values must still be well-formed
      {node_with(R"("size":1,"x":{"a":tru})"), false},
      {node_with(R"("size":1,"x":"\uD800")"), true},  // a lone surrogate is no malformation
      {node_with(R"("size":1,"passwordNote":null)"), true},
  });
}

TEST(Records, ArrayForm) {
  // Five elements are the fewest a node can have, since "size" is required and comes fifth. The
  // optional parent still needs its null, because position alone tells the fields apart.
  const auto five = read_reply<NodeWrap>(R"({"node":["a",null,"n","folder",0]})");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->node.parent_id, std::nullopt);
  EXPECT_EQ(five->node.kind, "folder");
  EXPECT_TRUE(five->node.writable);
  EXPECT_EQ(five->node.sha256, std::nullopt);

  // The outer array is the wrapper with its one field, the inner one the node. In declared order
  // "shared" comes before "writable", so true, false, true means shared, not writable, with
  // preview.
  const auto ten = read_reply<NodeWrap>(R"([["a","p","n","file",4,"ab",17,true,false,true]])");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->node.parent_id, "p");
  EXPECT_EQ(ten->node.sha256, "ab");
  EXPECT_EQ(ten->node.updated_at, 17);
  EXPECT_TRUE(ten->node.shared);
  EXPECT_FALSE(ten->node.writable);
  EXPECT_TRUE(ten->node.preview);

  // In the second row the parent is left out, so "n" is taken as the parent, "file" as the name,
  // and 4 fails as the kind. The third row has eleven elements for ten fields. In the fourth, null
  // suits "sha256" but not "updatedAt" after it.
  expect_outcomes<NodeWrap>({
      {R"({"node":["a",null,"n","file"]})", false},
      {R"({"node":["a","n","file",4]})", false},
      {R"({"node":["a",null,"n","file",4,null,0,false,true,false,1]})", false},
      {R"({"node":["a",null,"n","file",4,null,null]})", false},
      {R"([])", false},
  });
  // "offset" and "done" are both required although the struct gives them defaults; only "node" may
  // be left out.
  expect_outcomes<PartReply>({
      {R"([5,true])", true},
      {R"([5,true,null])", true},
      {R"([5,false,["a",null,"n","file",4]])", true},
      {R"([5])", false},
      {R"([5,true,null,null])", false},
  });
  expect_outcomes<LinkBody>({
      {R"(["u"])", true},
      {R"(["u",3,null])", true},
      {R"([])", false},
  });
  // The second row fills all seven fields, and its last [[]] is a list of one notice with nothing
  // but defaults. The member row stops at "accessMode", one short of the required "accessAll". In
  // the last row "F" is taken as the folder's parent, which leaves its name missing.
  expect_outcomes<TreeBody>({
      {"[" + kUser + ",[]]", true},
      {R"([["Ann","a@b","Free"],[],[["web","Firefox",1,true]],[1,2],)"
       R"([3,[],[["f",null,"F"]]],"r",[[]]])",
       true},
      {R"([["Ann","a@b","Free"],[],[],[1,2],[3],"r",[],0])", false},
      {R"([["Ann","a@b"],[]])", false},
      {R"([["Ann","a@b","Free"],[],[],[],[]])", false},  // space needs both counts
      {R"([["Ann","a@b","Free"],[],[],[1,2],[3,[["m","B","e","r",false,"",0,""]]]])", false},
      {R"([["Ann","a@b","Free"],[],[],[1,2],[3,[],[["f","F"]]]])", false},
  });
}

TEST(Records, TreeBodyDefaultsAndWholeTreeFailures) {
  const auto tree = read_reply<TreeBody>(tree_with(""));
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->user.plan, "Free");
  ASSERT_EQ(tree->nodes.size(), 1u);
  EXPECT_TRUE(tree->devices.empty());
  EXPECT_EQ(tree->space.used_bytes, 0u);
  EXPECT_EQ(tree->space.quota_bytes, 0u);
  // Leaving out the whole group gives zero users and empty lists, but a group that is present must
  // have "maxUsers". "space" follows the same rule with its two counts; rows below check both.
  EXPECT_EQ(tree->group.max_users, 0u);
  EXPECT_TRUE(tree->group.members.empty());
  EXPECT_TRUE(tree->group.folders.empty());
  EXPECT_EQ(tree->revision, "");
  EXPECT_TRUE(tree->notices.empty());

  // One name written by another device with an escaped lone surrogate reads with U+FFFD in
  // its place: the rest of the tree is not lost over it.
  const auto odd = read_reply<TreeBody>(
      R"({"user":)" + kUser + R"(,"nodes":[)" + kNode +
      R"(,{"id":"b","name":"x\ud800.txt","kind":"file","size":1}]})");
  ASSERT_TRUE(odd) << odd.error();
  ASSERT_EQ(odd->nodes.size(), 2u);
  // The bytes EF BF BD are U+FFFD in UTF-8.
  EXPECT_EQ(odd->nodes[1].name, "x\xEF\xBF\xBD.txt");

  const std::string bad_node = R"({"id":"b","name":"m","kind":"file","size":-1})";
  // 4294967295 is 2^32 - 1, the most "maxUsers" can hold. Null fails for "revision" and "notices"
  // although both may be missing: having a default does not make a field nullable. The last row
  // fails because tree_with has already written "nodes".
  expect_outcomes<TreeBody>({
      {R"({"user":)" + kUser + R"(,"nodes":[)" + kNode + "," + bad_node + "]}", false},
      {R"({"user":)" + kUser + "}", false},
      {R"({"nodes":[]})", false},
      {tree_with(R"(,"group":{"maxUsers":4294967295})"), true},
      {tree_with(R"(,"group":{"maxUsers":4294967296})"), false},
      {tree_with(R"(,"group":{"maxUsers":1,"members":[)" + kMember + "]}"), true},
      {tree_with(R"(,"group":{"maxUsers":1,"members":[{"id":"m","name":"Bo","email":"e",)"
                 R"("role":"Read only","you":true,"accessMode":"files"}]})"),
       false},  // accessAll is required whatever the mode
      {tree_with(R"(,"group":{"members":[]})"), false},
      {tree_with(R"(,"revision":null)"), false},
      {tree_with(R"(,"notices":null)"), false},
      {tree_with(R"(,"devices":[{"kind":"web","label":"L","seenAt":1}])"), false},
      {tree_with(R"(,"space":{"usedBytes":1})"), false},
      {tree_with(R"(,"nodes":[])"), false},
  });
}

TEST(Records, GroupReplyFields) {
  // Left without its closing brace, which each use below adds after its own key.
  const std::string base = R"({"space":{"usedBytes":1,"quotaBytes":2},"group":{"maxUsers":5})";
  const auto note = read_reply<GroupReply>(base + R"(,"password_note":"Too short"})");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->password_note, "Too short");
  // This key is spelled with an underscore, unlike the others. The camel-case spelling is just an
  // unknown key: the reply still reads, and the note is silently empty.
  const auto camel = read_reply<GroupReply>(base + R"(,"passwordNote":"Too short"})");
  ASSERT_TRUE(camel) << camel.error();
  EXPECT_EQ(camel->password_note, "");

  // Stops right after "spacePercent":, so each use supplies the number and then closes the member
  // and the list.
  const std::string member_at = R"(,"members":[{"id":"m","name":"B","email":"e","role":"r",)"
                                R"("you":false,"accessAll":false,"spacePercent":)";
  // The "folderIds" row cuts the closing brace off kMember to add one more key; its null fails
  // because the list holds plain texts.
  expect_outcomes<GroupReply>({
      {group_with(member_at + "4294967295}]"), true},
      {group_with(member_at + "4294967296}]"), false},
      {group_with(R"(,"members":[{"id":"m","name":"B","email":"e","role":"r","you":false}])"),
       false},
      {group_with(R"(,"folders":[{"id":"f","parentId":null,"name":"F"},{"id":"g","name":"G"}])"),
       true},
      {group_with(R"(,"folders":[{"id":"f","name":"F","parentId":3}])"), false},
      {group_with(R"(,"members":[)" + kMember.substr(0, kMember.size() - 1) +
                  R"(,"folderIds":["a",null]}])"),
       false},
      {R"({"space":{"usedBytes":1,"quotaBytes":2}})", false},
  });
}

TEST(Records, EmptyObjectsTakeDefaults) {
  const auto peek = read_reply<PeekBody>("{}");
  ASSERT_TRUE(peek) << peek.error();
  EXPECT_EQ(peek->revision, "");
  EXPECT_TRUE(peek->notices.empty());

  // An empty object and an empty array are both valid notices, since none of the three fields is
  // required.
  const auto notices = read_reply<PeekBody>(R"({"notices":[{},[],{"name":"Team","actor":"Bo"}]})");
  ASSERT_TRUE(notices) << notices.error();
  ASSERT_EQ(notices->notices.size(), 3u);
  for (const ShareNotice* n : {&notices->notices[0], &notices->notices[1]}) {
    EXPECT_EQ(n->folder_id, "");
    EXPECT_EQ(n->name, "");
    EXPECT_EQ(n->actor, "");
  }
  EXPECT_EQ(notices->notices[2].name, "Team");
  EXPECT_EQ(notices->notices[2].actor, "Bo");

  const auto link = read_reply<LinkBody>(R"({"url":"https://x/s/1","mailError":null})");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->expires_at, 0);
  EXPECT_EQ(link->mail_error, std::nullopt);
}

TEST(Records, BodyHoldsExactlyOneValue) {
  const std::string trash =
      R"({"items":[{"id":"t","name":"n","kind":"file","size":1,"trashedAt":2}]})";
  // White space means just space, tab, carriage return and line feed, so a trailing form feed
  // fails. A second value fails even on a new line: a body is one value, not a stream of them. A
  // bare null or text is valid JSON but no record.
  expect_outcomes<TrashBody>({
      {trash, true},
      {trash + "\n", true},
      {" \t\r\n" + trash + " \r\n", true},
      {R"({"items":[]})", true},
      {trash + trash, false},
      {trash + "\n{}", false},
      {trash + "x", false},
      {"\xEF\xBB\xBF" + trash, false},
      {"", false},
      {"  ", false},
      {"null", false},
      {R"("items")", false},
      {trash + "\f", false},
      {R"({"items":[{"id":"t","name":"n","kind":"file","size":1}]})", false},
      {R"({"items":null})", false},
      {R"({"items":[null]})", false},
  });
}

TEST(Records, ReadErrorsSayWhatAndWhere) {
  struct ErrorCase { std::string body; std::string error; };
  // Columns count from 1. A missing key is reported at the closing brace, here the 43rd character,
  // and a missing element at the closing bracket, naming the first field that lacks one ("kind",
  // not "size"). A repeated key is reported where its second copy starts, and a value of the wrong
  // type where that value starts.
  const ErrorCase cases[] = {
      {R"({"node":{"name":"n","kind":"file","size":1}})",
       R"(missing key "id" at line 1, column 43)"},
      {"{\"node\":{\"id\":\"a\",\n\"id\":\"b\"}}", R"(repeated key "id" at line 2, column 1)"},
      {R"({"node":{"id":"a","name":"n","kind":"file","size":"1"}})",
       "expected an unsigned integer, found a string at line 1, column 51"},
      {R"({"node":null})", "expected an object or an array, found null at line 1, column 9"},
      {R"({"node":["a",null,"n"]})", R"(missing element for "kind" at line 1, column 22)"},
  };
  for (const auto& c : cases) {
    const auto read = read_reply<NodeWrap>(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(Records, WritersGiveEveryKeyInDeclaredOrder) {
  std::string out;
  // "preview" is not set here, yet it must appear in the text as false: a writer leaves no key out
  // for having its default.
  write_json(out, ListedFile{.id = "a", .parent_id = std::nullopt, .name = "n", .kind = "folder",
                             .size = 3, .updated_at = -5, .local_path = "n", .present = true,
                             .shared = true});
  EXPECT_EQ(out, R"({"id":"a","parentId":null,"name":"n","kind":"folder","size":3,)"
                 R"("updatedAt":-5,"localPath":"n","present":true,"shared":true,"preview":false})");

  out.clear();
  write_json(out, FileLink{.url = "https://x/s/1", .expires_at = 9, .mail_error = ""});
  EXPECT_EQ(out, R"({"url":"https://x/s/1","expiresAt":9,"mailError":""})");

  out.clear();
  write_json(out, std::vector<TrashedFile>{
                      {.id = "t", .name = "q\"\\\b\t\n\f\r\x01\x1f\x7f\xC3\xA9/", .kind = "file",
                       .size = 18446744073709551615u, .trashed_at = 1},
                      {}});
  // The middle piece is an ordinary literal because a raw one would keep \x7f as four characters
  // instead of one byte.
  EXPECT_EQ(out, R"([{"id":"t","name":"q\"\\\b\t\n\f\r\u0001\u001f)"
                 "\x7f\xC3\xA9"
                 R"(/","kind":"file","size":18446744073709551615,"trashedAt":1},)"
                 R"({"id":"","name":"","kind":"","size":0,"trashedAt":0}])");

  out.clear();
  // `out` is not cleared between these three calls, so the result also shows that writers append
  // and add no separator of their own.
  write_json(out, std::vector<GroupMember>{});
  write_json(out, GroupFolder{.id = "f", .parent_id = std::nullopt, .name = "F"});
  write_json(out, AccountDevice{.kind = "web", .label = "L", .seen_at = 7, .current = true});
  EXPECT_EQ(out, R"([]{"id":"f","parentId":null,"name":"F"})"
                 R"({"kind":"web","label":"L","seenAt":7,"current":true})");
}

TEST(Records, ReadRecordsWriteBackAsRead) {
  // Already in the writer's form, compact and with keys in declared order, so the text written
  // back can be compared with the input itself. The same goes for `members`.
  const std::string devices =
      R"([{"kind":"mac","label":"Desk \"1\"","seenAt":-1,"current":false}])";
  const std::string members =
      R"([{"id":"m","name":"Bo","email":"bo@x","role":"Read only","you":true,"color":"#00ff00",)"
      R"("spacePercent":4294967295,"accessMode":"pick","accessAll":false,"folderIds":["f","g"]}])";
  const std::string folders = R"([{"id":"f","parentId":"r","name":"F\u00e9"}])";
  const auto tree = read_reply<TreeBody>(tree_with(R"(,"devices":)" + devices +
                                                   R"(,"group":{"maxUsers":3,"members":)" +
                                                   members + R"(,"folders":)" + folders + "}"));
  ASSERT_TRUE(tree) << tree.error();
  std::string out;
  write_json(out, tree->devices);
  EXPECT_EQ(out, devices);
  out.clear();
  write_json(out, tree->group.members);
  EXPECT_EQ(out, members);
  out.clear();
  write_json(out, tree->group.folders);
  EXPECT_EQ(out, "[{\"id\":\"f\",\"parentId\":\"r\",\"name\":\"F\xC3\xA9\"}]");

  // Control characters do return in their escaped spelling, so this list comes back exactly as it
  // went in, negative time included.
  const std::string items =
      R"([{"id":"t","name":"a\u0001\n","kind":"folder","size":0,"trashedAt":-3}])";
  const auto trash = read_reply<TrashBody>(R"({"items":)" + items + "}");
  ASSERT_TRUE(trash) << trash.error();
  out.clear();
  write_json(out, trash->items);
  EXPECT_EQ(out, R"([{"id":"t","name":"a\u0001\n","kind":"folder","size":0,"trashedAt":-3}])");
}

}  // namespace
}  // namespace cloud
