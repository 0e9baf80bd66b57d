#include "wire/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace pallax {

namespace {

// A text is read with simdjson's On-Demand parser: its scan, with the kernel that it picks
// for the processor at run time, checks the UTF-8 and the strings' bytes and finds the tokens;
// the walk below then visits every value through the parser's public interface.
//
// simdjson 3.0 has faults that the walk works around, each noted where it does: it misreads
// some numbers of 20 digits or more, refuses a root `null` followed by one whitespace byte,
// takes text after a root string, and checks the depth of nesting only in its development
// builds.

namespace ondemand = simdjson::ondemand;

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

/// What stopped a read; each has one message.
enum class Problem : std::uint8_t {
  none,
  empty,
  malformed,
  badUtf8,
  badString,
  tooDeep,
  numberRange,
  trailing,
};

AgentFailure failureOf(Problem problem) {
  std::string message = "The JSON text is malformed.";
  switch (problem) {
    case Problem::empty:
      message = "The JSON text is empty.";
      break;
    case Problem::badUtf8:
      message = "The JSON text is not valid UTF-8.";
      break;
    case Problem::badString:
      message = "A JSON string holds an invalid escape or a lone surrogate.";
      break;
    case Problem::tooDeep:
      message = "The JSON text nests arrays and objects more than " +
                std::to_string(kMaxJsonDepth) + " deep.";
      break;
    case Problem::numberRange:
      message = "A JSON number is beyond the range of a double.";
      break;
    case Problem::trailing:
      message = "The JSON text has more after its value.";
      break;
    case Problem::none:
    case Problem::malformed:
      break;
  }
  return AgentFailure{"invalid_json", std::move(message)};
}

Problem problemOf(simdjson::error_code error) {
  switch (error) {
    case simdjson::SUCCESS:
      return Problem::none;
    case simdjson::EMPTY:
      return Problem::empty;
    case simdjson::UTF8_ERROR:
      return Problem::badUtf8;
    case simdjson::STRING_ERROR:
      return Problem::badString;
    default:
      return Problem::malformed;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// A value's token as simdjson gives it runs to the next token, so it may end in whitespace.
std::string_view trimmedToken(std::string_view token) {
  while (!token.empty() && isJsonSpace(token.back())) token.remove_suffix(1);
  return token;
}

/// The grammar that a number token follows.
enum class NumberForm : std::uint8_t { invalid, digitsAlone, other };

/// Checks `token` against -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? in one pass.
NumberForm numberFormOf(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && isDigit(token[i])) ++i;
    return i > start;
  };
  NumberForm form = NumberForm::digitsAlone;
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return NumberForm::invalid;
  }
  if (i < n && token[i] == '.') {
    ++i;
    form = NumberForm::other;
    if (!digits()) return NumberForm::invalid;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    form = NumberForm::other;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return NumberForm::invalid;
  }
  return i == n ? form : NumberForm::invalid;
}

/// Reads a short integer token (at most 18 digits, which always fit 64 bits, with no fraction
/// or exponent: the commonest number) in one pass; false, leaving `out` as it was, for any
/// other.
bool readShortInteger(std::string_view token, AgentValue& out) {
  const bool negative = !token.empty() && token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || (digits.front() == '0' && digits.size() > 1))
    return false;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  out.emplace<std::int64_t>(negative ? -value : value);
  return true;
}

/// Reads a number token: an `integer` when it is digits alone that fit 64 bits, else the nearest
/// double; fails when no double holds it. simdjson's own number parsing is not used: in 3.0 it
/// misreads some numbers of 20 digits or more (0.18446744073709551616e20 reads as 0).
Problem readNumberToken(std::string_view token, AgentValue& out) {
  if (readShortInteger(token, out)) return Problem::none;
  const NumberForm form = numberFormOf(token);
  if (form == NumberForm::invalid) return Problem::malformed;
  const char* const first = token.data();
  const char* const last = first + token.size();
  if (form == NumberForm::digitsAlone) {
    std::int64_t integer = 0;
    if (std::from_chars(first, last, integer).ec == std::errc()) {
      out.emplace<std::int64_t>(integer);
      return Problem::none;
    }
  }
  // strtod, which every C library has, in the "C" locale that the command never leaves, wants
  // a terminated text: it gives the nearest double, a zero or subnormal of the right sign for
  // what is too small, and infinity for what is too large. The token follows JSON's grammar,
  // which strtod's takes in.
  // Numbers are short: one is terminated on the stack, and only a longer one on the heap.
  char shortText[64];
  std::string longText;
  const char* text = shortText;
  if (token.size() < sizeof shortText) {
    std::memcpy(shortText, token.data(), token.size());
    shortText[token.size()] = '\0';
  } else {
    longText.assign(token);
    text = longText.c_str();
  }
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end != text + token.size()) return Problem::malformed;
  if (!std::isfinite(value)) return Problem::numberRange;
  out.emplace<double>(value);
  return Problem::none;
}

/// The unsigned 64-bit integer that a number token spells as digits alone, if any.
std::optional<std::uint64_t> unsignedOf(std::string_view token) {
  if (numberFormOf(token) != NumberForm::digitsAlone || token.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec != std::errc()) return std::nullopt;
  return value;
}

/// Reads `true`, `false` or `null` from its token. simdjson's own check is not used: in 3.0 it
/// refuses a root `null` followed by a single whitespace byte.
Problem readAtom(std::string_view token, AgentValue& out) {
  if (token == "null") {
    out.emplace<std::nullptr_t>();
  } else if (token == "true" || token == "false") {
    out.emplace<bool>(token == "true");
  } else {
    return Problem::malformed;
  }
  return Problem::none;
}

/// The text of a value's token, up to the next token (so perhaps with whitespace after it).
/// Neither form can fail.
std::string_view rawToken(ondemand::value& value) { return value.raw_json_token(); }
std::string_view rawToken(ondemand::document& document) {
  return document.raw_json_token().value_unsafe();
}

/// The key of `field`. A key without a backslash is its text up to its closing quote, which
/// comes before the member's value, and is taken where it lies; only a key with escapes is
/// unescaped by simdjson. Keys are short: a plain loop finds the end sooner than a call.
Problem keyOf(ondemand::field& field, std::string_view& key) {
  const char* const begin = field.key().raw();
  const char* const value = rawToken(field.value()).data();
  const char* end = begin;
  while (end != value && *end != '"' && *end != '\\') ++end;
  if (end != value && *end == '"') {
    key = std::string_view(begin, static_cast<std::size_t>(end - begin));
    return Problem::none;
  }
  return problemOf(field.unescaped_key().get(key));
}

/// What a walk reads of a root object instead of building it.
struct RootRequest {
  std::span<RootMember> members;  ///< read as values
  std::optional<std::string_view> unsignedKey;
  std::optional<std::uint64_t> unsignedValue;  ///< the member `unsignedKey` as such an integer
};

/// One complete walk over a document: every value is visited, so every value is checked.
class Walk {
 public:
  /// A walk that reads the whole document, or, with `root`, of a root object only what `root`
  /// asks for: the other members are visited and dropped, and the object itself is not built.
  explicit Walk(RootRequest* root) : root_(root) {}

  /// Reads `source`, the document or a value in it, nested at `depth`, into `out`.
  template <class Source>
  Problem read(Source& source, int depth, AgentValue& out);

 private:
  /// Room for eight entries is made at a container's first, which most containers of a
  /// message never outgrow: a record of a card or of a match has five to eight members, and
  /// growing past four cost a sixth of the time a large reply took to read.
  static constexpr std::size_t kFirstRoom = 8;

  template <class Source>
  Problem readString(Source& source, AgentValue& out);
  Problem readArray(ondemand::array array, int depth, AgentValue& out);
  Problem readObject(ondemand::object object, int depth, AgentValue& out);
  Problem readRoot(ondemand::object object);

  RootRequest* root_;
};

template <class Source>
Problem Walk::read(Source& source, int depth, AgentValue& out) {
  ondemand::json_type type;
  if (auto error = source.type().get(type)) return problemOf(error);
  switch (type) {
    case ondemand::json_type::array: {
      if (depth >= kMaxJsonDepth) return Problem::tooDeep;
      ondemand::array array;
      if (auto error = source.get_array().get(array)) return problemOf(error);
      return readArray(array, depth + 1, out);
    }
    case ondemand::json_type::object: {
      if (depth >= kMaxJsonDepth) return Problem::tooDeep;
      ondemand::object object;
      if (auto error = source.get_object().get(object)) return problemOf(error);
      return readObject(object, depth + 1, out);
    }
    case ondemand::json_type::string:
      return readString(source, out);
    // Scalars read from their token are left unconsumed: the enclosing array or object skips
    // them, and the root is checked by its position.
    case ondemand::json_type::number:
      return readNumberToken(trimmedToken(rawToken(source)), out);
    case ondemand::json_type::boolean:
    case ondemand::json_type::null:
      return readAtom(trimmedToken(rawToken(source)), out);
  }
  return Problem::malformed;
}

template <class Source>
Problem Walk::readString(Source& source, AgentValue& out) {
  // A string's token is its text between quotes. Without a backslash, that text is the string
  // itself (the scan has checked its UTF-8 and refused raw control characters), copied once;
  // only a string with escapes is unescaped by simdjson first.
  const std::string_view token = trimmedToken(rawToken(source));
  if (token.size() < 2 || token.back() != '"') return Problem::malformed;
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
    out.emplace<std::string>(inner);
    return Problem::none;
  }
  std::string_view text;
  if (auto error = source.get_string().get(text)) return problemOf(error);
  out.emplace<std::string>(text);
  return Problem::none;
}

Problem Walk::readArray(ondemand::array array, int depth, AgentValue& out) {
  AgentValue::Array& elements = out.emplace<AgentValue::Array>();
  for (auto element : array) {
    if (auto error = element.error()) return problemOf(error);
    ondemand::value& item = element.value_unsafe();
    if (elements.empty()) elements.reserve(kFirstRoom);
    if (auto problem = read(item, depth, elements.emplace_back()); problem != Problem::none)
      return problem;
  }
  return Problem::none;
}

Problem Walk::readObject(ondemand::object object, int depth, AgentValue& out) {
  if (root_ && depth == 1) return readRoot(object);
  AgentValue::Object members;
  for (auto entry : object) {
    if (auto error = entry.error()) return problemOf(error);
    ondemand::field& field = entry.value_unsafe();
    std::string_view key;
    if (auto problem = keyOf(field, key); problem != Problem::none) return problem;
    if (members.empty()) members.reserve(kFirstRoom);
    AgentValue::Member& member = members.emplace_back();
    member.key.assign(key);
    if (auto problem = read(field.value(), depth, member.value); problem != Problem::none)
      return problem;
  }
  out = AgentValue(std::move(members));  // which settles repeated keys
  return Problem::none;
}

Problem Walk::readRoot(ondemand::object object) {
  for (auto entry : object) {
    if (auto error = entry.error()) return problemOf(error);
    ondemand::field& field = entry.value_unsafe();
    std::string_view key;
    if (auto problem = keyOf(field, key); problem != Problem::none) return problem;
    ondemand::value& value = field.value();
    if (root_->unsignedKey == key) root_->unsignedValue = unsignedOf(trimmedToken(rawToken(value)));
    auto wanted = std::find_if(root_->members.begin(), root_->members.end(),
                               [&](const RootMember& member) { return member.key == key; });
    AgentValue dropped;
    AgentValue& into = wanted != root_->members.end() ? wanted->value : dropped;
    if (auto problem = read(value, 1, into); problem != Problem::none) return problem;
    if (wanted == root_->members.end()) continue;
    wanted->found = true;
    // A key asked for twice gets the value in each place.
    for (auto again = std::next(wanted); again != root_->members.end(); ++again) {
      if (again->key != key) continue;
      again->value = wanted->value;
      again->found = true;
    }
  }
  return Problem::none;
}

/// The parser and the padded copy of the text, kept per thread between reads.
struct ReadScratch {
  /// Texts longer than this are read with memory that is released afterwards, so one huge
  /// line does not pin its buffers for the life of the thread.
  static constexpr std::size_t kKeepLimit = std::size_t{8} << 20;
  /// Room made at the least, for every short line.
  static constexpr std::size_t kLeastRoom = 4096;

  ondemand::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;  ///< the buffer's size, padding included

  /// `text` copied into the buffer, followed by `closing` when that is not 0, and padded.
  simdjson::padded_string_view copy(std::string_view text, char closing) {
    const std::size_t size = text.size() + (closing != 0 ? 1 : 0);
    if (size + simdjson::SIMDJSON_PADDING > capacity) {
      capacity = std::max(size, kLeastRoom) + simdjson::SIMDJSON_PADDING;
      buffer.reset(new char[capacity]);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    if (closing != 0) buffer[text.size()] = closing;
    std::memset(buffer.get() + size, 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer.get(), size, capacity);
  }

  void release() {
    parser = ondemand::parser();
    buffer.reset();
    capacity = 0;
  }
};

/// Reads the document `text` into `out`, or what `root` asks of a root object.
Problem readDocument(ReadScratch& scratch, std::string_view text, AgentValue& out,
                     RootRequest* root) {
  const auto first = std::find_if_not(text.begin(), text.end(), isJsonSpace);
  if (first == text.end()) return Problem::empty;
  // simdjson refuses a root array or object whose text does not end with its closing bracket
  // as incomplete, whether it was left open or more follows it. The copy of the text gets the
  // root's closing bracket after it, which only a root left open takes in: the walk then ends
  // at that bracket when the text was whole, before it when more follows, and past it when
  // the root was left open.
  const char closing = *first == '[' ? ']' : *first == '{' ? '}' : 0;
  ondemand::document document;
  if (auto error = scratch.parser.iterate(scratch.copy(text, closing)).get(document))
    return problemOf(error);
  const char* const end = scratch.buffer.get() + text.size();
  // A scalar root's token runs to the next token, or to the end when it is the last; simdjson
  // 3.0 would take a root string followed by more.
  const std::string_view rootToken = rawToken(document);
  Walk walk(root);
  if (auto problem = walk.read(document, 0, out); problem != Problem::none) return problem;
  if (closing == 0) {
    return rootToken.data() + rootToken.size() == end ? Problem::none : Problem::trailing;
  }
  const char* next = nullptr;
  if (document.current_location().get(next)) return Problem::malformed;  // past the end
  return next == end ? Problem::none : Problem::trailing;
}

/// Reads as readDocument() does, with the calling thread's scratch, which is kept between
/// reads but for those of a text too long to keep buffers for.
Problem readOnThread(std::string_view text, AgentValue& out, RootRequest* root) {
  thread_local ReadScratch scratch;
  const Problem problem = readDocument(scratch, text, out, root);
  if (text.size() > ReadScratch::kKeepLimit) scratch.release();
  return problem;
}

/// The kind of a root that is not a number, by its first byte.
AgentValue::Kind kindOf(char byte) {
  switch (byte) {
    case '{':
      return AgentValue::Kind::object;
    case '[':
      return AgentValue::Kind::array;
    case '"':
      return AgentValue::Kind::string;
    case 't':
    case 'f':
      return AgentValue::Kind::boolean;
    default:
      return AgentValue::Kind::null;
  }
}

}  // namespace

Outcome<AgentValue> readJSON(std::string_view text) {
  AgentValue value;
  const Problem problem = readOnThread(text, value, nullptr);
  if (problem != Problem::none) return failureOf(problem);
  return value;
}

Outcome<AgentValue::Kind> readMembers(std::string_view text, std::span<RootMember> wanted) {
  for (RootMember& member : wanted) {
    member.found = false;
    member.value = AgentValue();
  }
  RootRequest root{wanted, std::nullopt, std::nullopt};
  AgentValue other;  // a root that is no object, read whole
  const Problem problem = readOnThread(text, other, &root);
  if (problem != Problem::none) return failureOf(problem);
  const char first = *std::find_if_not(text.begin(), text.end(), isJsonSpace);
  // A root number was read whole: its kind tells an integer from another number.
  return first == '-' || isDigit(first) ? other.kind() : kindOf(first);
}

std::optional<std::uint64_t> readUnsignedMember(std::string_view text, std::string_view key) {
  RootRequest root{{}, key, std::nullopt};
  AgentValue other;
  if (readOnThread(text, other, &root) != Problem::none) return std::nullopt;
  return root.unsignedValue;
}

}  // namespace pallax
