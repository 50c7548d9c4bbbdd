/*
 * Writes a RAID definition as JSON and reads it back, with level and layout as words from two
 * tables. Reading runs in two phases: members and label are converted where they stand, and other
 * values are set aside as plain JSON until the closing brace. Only then are the geometry values
 * converted, in the order the text gave them, and a refusal among them points at that brace. The
 * converters report by a string that is empty on success, and the destination is assigned only
 * when the whole record has passed.
 */
#include "domain/json/raid_json.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "domain/json/record.h"

namespace vl::json {

namespace {

// A text's index is cast straight to RaidLevel, and kLayoutTexts works the same way for
// RaidLayout, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 6> kLevelTexts = {"raid0", "raid1",  "raid5",
                                                         "raid6", "raid10", "jbod"};
constexpr std::array<std::string_view, 4> kLayoutTexts = {"left-symmetric", "left-asymmetric",
                                                          "right-symmetric", "right-asymmetric"};

// How a value set aside with the geometry keys is named in a refusal.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: {
      Number n;
      n.kind = Number::Kind::Unsigned;
      n.u = v.get<uint64_t>();
      return Reader::describe(n);
    }
    // Reader stores non-negative integers as unsigned, so a signed one met here is below zero.
    case nlohmann::json::value_t::number_integer: {
      Number n;
      n.kind = Number::Kind::Negative;
      n.i = v.get<int64_t>();
      return Reader::describe(n);
    }
    case nlohmann::json::value_t::number_float: {
      Number n;
      n.kind = Number::Kind::Float;
      n.f = v.get<double>();
      return Reader::describe(n);
    }
    case nlohmann::json::value_t::string: {
      std::string s = "string ";
      append_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Converts one set-aside geometry value; a refusal is the description alone, the caller
// adds the position of the closing brace.
using Refusal = std::string;

Refusal invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Accepts an unsigned integer up to max; an empty return means success, and out may be written
// even on refusal. The unsigned test must come first, since is_number_integer is true for unsigned
// values too. What remains at the second test is negative: -1 is an invalid value, while 1.5 or a
// string is an invalid type.
Refusal to_u64(const nlohmann::json& v, uint64_t max, std::string_view expected, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    if (out > max) return "invalid value: " + describe(v) + ", expected " + std::string(expected);
    return {};
  }
  if (v.is_number_integer()) return "invalid value: " + describe(v) + ", expected " + std::string(expected);
  return invalid_type(v, expected);
}

// A value set aside: its key, the value, and for an object the number of members the text
// gave it (a repeated key inside counts twice, though the value keeps one).
struct Aside {
  std::string name;
  nlohmann::json value;
  size_t members = 0;
};

// Takes the word itself or a map with that word as its only key, whose value is null or an empty
// map: "raid5", {"raid5": null} and {"raid5": {}} all set code to 2.
template <size_t N>
Refusal to_variant(const Aside& a, const std::array<std::string_view, N>& texts, uint8_t& code) {
  const nlohmann::json& v = a.value;
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    // The count from the text is used because value keeps one entry for a repeated key: {"raid5":
    // null, "raid5": null} has size 1 but members 2, and is refused.
    if (a.members != 1) return "invalid value: map, expected map with a single key";
    const auto it = v.begin();
    if (!(it->is_null() || (it->is_object() && it->empty()))) return invalid_type(*it, "unit");
    name = it.key();
  } else {
    return invalid_type(v, "string or map");
  }
  for (size_t k = 0; k < N; ++k) {
    if (texts[k] == name) {
      code = static_cast<uint8_t>(k);
      return {};
    }
  }
  return Reader::unknown_variant_message(name, texts);
}

template <typename E, size_t N>
[[nodiscard]] Result<E> from_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t k = 0; k < N; ++k)
    if (texts[k] == text) return static_cast<E>(k);
  return fail(ErrorKind::InvalidData, Reader::unknown_variant_message(text, texts));
}

}  // namespace

// Streams the record in a fixed key order. read_raid_config accepts the result only if
// raid_level_text and raid_layout_text give the words in the tables above.
void write_raid_config(Writer& w, const RaidConfig& c) {
  w.begin_object();
  w.key("members");
  w.begin_array();
  for (const auto& m : c.members) {
    if (m) w.string(*m);
    else w.null();
  }
  w.end_array();
  const RaidGeometry& g = c.geometry;
  w.member("level", raid_level_text(g.level));
  w.member("stripeSize", g.stripeSize);
  w.member("layout", raid_layout_text(g.layout));
  w.member("copies", g.copies);
  w.key("offsets");
  w.begin_array();
  for (uint64_t o : g.offsets) w.uint(o);
  w.end_array();
  if (g.memberSize) w.member("memberSize", *g.memberSize);
  if (c.label) w.member("label", *c.label);
  w.end_object();
}

// On failure out keeps its old value and the refusal is in r. A missing `members` is reported
// before a bad geometry value, because those are not converted until the brace has been read.
bool read_raid_config(Reader& r, RaidConfig& out) {
  if (r.peek() != Token::Object) return r.invalid_type("struct RaidConfig");
  if (!r.begin_object()) return false;
  RaidConfig config;
  bool have_members = false;
  bool have_label = false;
  std::vector<Aside> aside;
  std::string_view key;
  bool done = false;
  while (r.next_member(key, done) && !done) {
    if (key == "members") {
      if (have_members) return r.fail_at(r.key_offset(), "duplicate field `members`");
      have_members = true;
      if (r.peek() != Token::Array) return r.invalid_type("a sequence");
      if (!r.begin_array()) return false;
      bool end = false;
      while (r.next_element(end) && !end) {
        bool is_null = false;
        if (!r.take_null(is_null)) return false;
        if (is_null) {
          config.members.emplace_back();
        } else if (!r.read_text(config.members.emplace_back().emplace())) {
          return false;
        }
      }
      if (!r.ok()) return false;
    } else if (key == "label") {
      if (have_label) return r.fail_at(r.key_offset(), "duplicate field `label`");
      have_label = true;
      if (!read_optional_text(r, config.label)) return false;
    } else {
      // Kept whole, but a repeated key inside is well-formed JSON and not refused here.
      Aside& a = aside.emplace_back(Aside{std::string(key), nlohmann::json(), 0});
      if (r.peek() == Token::Object) {
        if (!r.begin_object()) return false;
        a.value = nlohmann::json::object();
        std::string inner;
        bool end = false;
        while (r.next_member(key, end) && !end) {
          ++a.members;
          // key may point into the reader's buffer, which read_value can replace, so it is copied
          // first.
          inner.assign(key);
          if (!r.read_value(a.value[inner], true)) return false;
        }
        if (!r.ok()) return false;
      } else if (!r.read_value(a.value, true)) {
        return false;
      }
    }
  }
  if (!r.ok()) return false;
  // Inner objects set the close offset as well; read at this point, it belongs to the record's own
  // brace, the last one closed.
  const uint64_t brace = r.close_offset();
  if (!have_members) return r.fail_at(brace, "missing field `members`");

  RaidGeometry& g = config.geometry;
  // The index k serves as switch case and as bit number in seen: `layout` is 2, so its bit is 4.
  // Reordering the keys means changing the cases and the level test at the end.
  constexpr std::array<std::string_view, 6> kGeometryKeys = {"level",  "stripeSize", "layout",
                                                             "copies", "offsets",    "memberSize"};
  unsigned seen = 0;
  for (const Aside& a : aside) {
    const std::string& name = a.name;
    const nlohmann::json& value = a.value;
    size_t k = 0;
    while (k < kGeometryKeys.size() && kGeometryKeys[k] != name) ++k;
    if (k == kGeometryKeys.size()) continue;  // not a key of this record
    if (seen & (1u << k)) return r.fail_at(brace, "duplicate field `" + name + "`");
    seen |= 1u << k;
    Refusal refusal;
    uint8_t code = 0;
    uint64_t number = 0;
    switch (k) {
      case 0:
        refusal = to_variant(a, kLevelTexts, code);
        g.level = static_cast<RaidLevel>(code);
        break;
      case 1:
        refusal = to_u64(value, std::numeric_limits<uint64_t>::max(), "u64", g.stripeSize);
        break;
      case 2:
        refusal = to_variant(a, kLayoutTexts, code);
        g.layout = static_cast<RaidLayout>(code);
        break;
      case 3:
        refusal = to_u64(value, std::numeric_limits<uint32_t>::max(), "u32", number);
        g.copies = static_cast<uint32_t>(number);
        break;
      case 4:
        if (!value.is_array()) {
          refusal = invalid_type(value, "a sequence");
          break;
        }
        for (const auto& element : value) {
          refusal = to_u64(element, std::numeric_limits<uint64_t>::max(), "u64", number);
          if (!refusal.empty()) break;
          g.offsets.push_back(number);
        }
        break;
      case 5:
        // Null means the same as leaving memberSize out, though the key still counts for the
        // duplicate check.
        if (value.is_null()) break;
        refusal = to_u64(value, std::numeric_limits<uint64_t>::max(), "u64", number);
        g.memberSize = number;
        break;
    }
    if (!refusal.empty()) return r.fail_at(brace, refusal);
  }
  // Bit 0 is level, the only geometry key that must be present; the others keep the defaults of
  // RaidGeometry.
  if (!(seen & 1u)) return r.fail_at(brace, "missing field `level`");
  out = std::move(config);
  return true;
}

// finish makes text after the definition a refusal, which read_raid_config alone would not notice.
Result<RaidConfig> parse_raid_config(std::string_view text) {
  Reader r(text);
  RaidConfig config;
  if (!read_raid_config(r, config) || !r.finish()) return fail(r.domain_error());
  return config;
}

Result<RaidLevel> raid_level_from_text(std::string_view text) {
  return from_text<RaidLevel>(kLevelTexts, text);
}
Result<RaidLayout> raid_layout_from_text(std::string_view text) {
  return from_text<RaidLayout>(kLayoutTexts, text);
}

}  // namespace vl::json
