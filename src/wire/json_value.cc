#include "wire/json_value.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#define PALLAX_SPREAD_ESCAPES 1
#endif

namespace pallax {

namespace {

// A text is read in two passes. simdjson's structural scan, with the kernel that it chooses
// for the processor at run time, checks the UTF-8 and the strings' bytes and lists where each
// token starts; the walk below then follows the grammar over that list, token by token, and
// has simdjson unescape the strings that need it.

/// Objects up to this size are searched by a plain scan; larger ones through a hash table.
constexpr std::size_t kSmallObject = 16;

/// Moves the value of each repeated key into the member that first carried the key, then
/// drops the repeats: the later member wins, in the place of the first.
void mergeRepeatedKeys(AgentValue::Object& members) {
  const std::size_t count = members.size();
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(count);
  // Every view is taken before any member moves, so none dangles.
  std::vector<std::size_t> target(count);
  for (std::size_t i = 0; i < count; ++i) {
    target[i] = first.try_emplace(members[i].key, i).first->second;
  }
  // Members move down as repeats drop out, so a repeat's value goes where the member that
  // first carried its key is now, not where it was.
  std::vector<std::size_t> placed(count);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (target[i] != i) {
      members[placed[target[i]]].value = std::move(members[i].value);
    } else {
      placed[i] = kept;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

bool hasRepeatedKeys(const AgentValue::Object& members) {
  if (members.size() <= kSmallObject) {
    // Sizes and first bytes tell most keys apart without a call to compare the rest.
    const auto same = [](const std::string& a, const std::string& b) {
      return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
    };
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (same(members[i].key, members[j].key)) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  for (const auto& member : members) {
    if (!seen.insert(member.key).second) return true;
  }
  return false;
}

const AgentValue* findIn(const AgentValue::Object& members, std::string_view key) {
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool sameMembers(const AgentValue::Object& a, const AgentValue::Object& b) {
  if (a.size() != b.size()) return false;
  // Keys are unique, so equal sizes and every member of `a` found equal in `b` is set equality.
  if (a.size() <= kSmallObject) {
    return std::all_of(a.begin(), a.end(), [&](const AgentValue::Member& member) {
      const AgentValue* other = findIn(b, member.key);
      return other && *other == member.value;
    });
  }
  std::unordered_map<std::string_view, const AgentValue*> index;
  index.reserve(b.size());
  for (const auto& member : b) index.emplace(member.key, &member.value);
  return std::all_of(a.begin(), a.end(), [&](const AgentValue::Member& member) {
    auto found = index.find(member.key);
    return found != index.end() && *found->second == member.value;
  });
}

// ---------------------------------------------------------------------------------------------
// Bytes a word at a time

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = kEachByte * 0x80;
constexpr std::uint64_t kLowBits = kEachByte * 0x7f;

/// The high bit of each byte of `word` that is below `bound` (at most 0x80). Exact for every
/// byte: no sum carries from one byte into the next.
constexpr std::uint64_t bytesBelow(std::uint64_t word, std::uint8_t bound) {
  return ~(((word & kLowBits) + kEachByte * (0x80 - bound)) | word) & kHighBits;
}

/// The high bit of each byte of `word` that equals `byte`.
constexpr std::uint64_t bytesEqual(std::uint64_t word, char byte) {
  return bytesBelow(word ^ (kEachByte * static_cast<std::uint8_t>(byte)), 1);
}

/// The high bits of a word's bytes (as the functions above mark them) as eight bits, byte i as
/// bit i.
[[maybe_unused]] constexpr unsigned packedHighBits(std::uint64_t highBits) {
  return static_cast<unsigned>(((highBits >> 7) * 0x0102040810204080) >> 56);
}

/// The eight bytes at `at`.
std::uint64_t wordAt(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

/// Whether `text`, a part of a padded source, holds a backslash, or with `slashToo` a slash.
/// Looked at sixteen bytes at a time, reading up to fifteen past its end, which the padding
/// allows.
bool holdsEscape(std::string_view text, bool slashToo) {
  const char* at = text.data();
  for (std::size_t left = text.size(); left > 0; at += 16) {
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i marked = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    if (slashToo) marked = _mm_or_si128(marked, _mm_cmpeq_epi8(block, _mm_set1_epi8('/')));
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(marked));
#else
    unsigned found = 0;
    for (int half = 0; half < 2; ++half) {
      const std::uint64_t word = wordAt(at + 8 * half);
      const std::uint64_t marked = bytesEqual(word, '\\') | (slashToo ? bytesEqual(word, '/') : 0);
      found |= packedHighBits(marked) << (8 * half);
    }
#endif
    if (left < 16) return (found & ((1u << left) - 1)) != 0;
    if (found != 0) return true;
    left -= 16;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reading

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
  const char* message = "The JSON text is malformed.";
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
      message = "The JSON text nests arrays and objects more than 512 deep.";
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
  return AgentFailure{"invalid_json", message};
}

/// The problem that the structural scan found: bad UTF-8, or an unclosed string or a raw
/// control character in one, which make the text malformed.
Problem problemOf(simdjson::error_code error) {
  switch (error) {
    case simdjson::SUCCESS:
      return Problem::none;
    case simdjson::EMPTY:
      return Problem::empty;
    case simdjson::UTF8_ERROR:
      return Problem::badUtf8;
    default:
      return Problem::malformed;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

/// The power of ten of the leading significant digit of a number token (0 for "5", -1 for
/// "0.5"), saturating far beyond any double. Tells overflow from underflow.
long long decimalMagnitude(std::string_view token) {
  const std::size_t exponentAt = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, exponentAt);
  long long exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view digits = token.substr(exponentAt + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t lead = mantissa.find_first_of("123456789");
  if (lead == std::string_view::npos) return 0;  // zero never overflows
  const long long position = lead < point ? static_cast<long long>(point - lead) - 1
                                          : -static_cast<long long>(lead - point);
  return exponent + position;
}

/// Whether `token` is the commonest number token: at most 18 digits, with no fraction or
/// exponent, which always fits 64 bits.
bool isShortInteger(std::string_view token) {
  const std::string_view digits = token.substr(!token.empty() && token.front() == '-' ? 1 : 0);
  return !digits.empty() && digits.size() <= 18 && (digits.front() != '0' || digits.size() == 1) &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return isDigit(c); });
}

/// Reads a short integer token in one pass; false, leaving `out` as it was, for any other.
bool readShortInteger(std::string_view token, AgentValue& out) {
  if (!isShortInteger(token)) return false;
  const bool negative = token.front() == '-';
  std::int64_t value = 0;
  for (const char c : token.substr(negative ? 1 : 0)) value = value * 10 + (c - '0');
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
  double value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    if (decimalMagnitude(token) > 0) return Problem::numberRange;
    value = token.front() == '-' ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != last) {
    return Problem::malformed;
  }
  if (!std::isfinite(value)) return Problem::numberRange;
  out.emplace<double>(value);
  return Problem::none;
}

/// Reads `true`, `false` or `null` from its token.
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

/// The tokens of a document in order, as simdjson's structural scan finds them: each brace,
/// bracket, colon and comma, each string's opening quote, and the first byte of every other
/// scalar. Past the last token, the current byte is the padding's 0, which starts none.
class Tokens {
 public:
  Tokens(const char* text, const std::uint32_t* starts, std::uint32_t count)
      : text_(text), starts_(starts), count_(count) {}

  char current() const { return text_[starts_[at_]]; }
  /// Where the current token starts.
  const char* position() const { return text_ + starts_[at_]; }
  bool atEnd() const { return at_ == count_; }
  /// The current token's place in the list, to come back to.
  std::uint32_t mark() const { return at_; }
  /// The text, and where each token starts, by place in the list, for a walk that goes
  /// through them itself and then rewinds to where it stopped.
  const char* text() const { return text_; }
  const std::uint32_t* starts() const { return starts_; }
  void rewind(std::uint32_t mark) { at_ = mark; }
  void next() { ++at_; }
  /// Moves past the current token when it is `byte`.
  bool take(char byte) {
    if (current() != byte) return false;
    ++at_;
    return true;
  }
  /// The current scalar's text, up to the next token, without the whitespace before it.
  std::string_view scalar() const {
    return trimmedToken({text_ + starts_[at_], starts_[at_ + 1] - starts_[at_]});
  }
  /// The current string's text, quotes included. Only whitespace can come between a string's
  /// closing quote and the next token: anything else would start a token of its own.
  std::string_view quoted() const {
    const char* const begin = text_ + starts_[at_];
    const char* end = text_ + starts_[at_ + 1];
    while (*--end != '"') {
    }
    return {begin, static_cast<std::size_t>(end + 1 - begin)};
  }

 private:
  const char* text_;
  const std::uint32_t* starts_;  ///< the scan's list, which repeats the text's end past the last
  std::uint32_t count_;
  std::uint32_t at_ = 0;
};

/// The contents of a string token: the text between its quotes when it holds no escape, else
/// those contents unescaped into `room`, which has space for every string of the document and
/// so keeps each one while the read lasts. Fails on an invalid escape or a lone surrogate.
class Strings {
 public:
  Strings(const simdjson::internal::dom_parser_implementation& scan, char* room)
      : scan_(scan), free_(room) {}

  Problem contents(std::string_view quoted, std::string_view& out) {
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (!holdsEscape(inner, false)) {
      out = inner;
      return Problem::none;
    }
    auto* const begin = reinterpret_cast<std::uint8_t*>(free_);
    const std::uint8_t* const end =
        scan_.parse_string(reinterpret_cast<const std::uint8_t*>(inner.data()), begin);
    if (end == nullptr) return Problem::badString;
    out = std::string_view(free_, static_cast<std::size_t>(end - begin));
    free_ += out.size();
    return Problem::none;
  }

 private:
  const simdjson::internal::dom_parser_implementation& scan_;
  char* free_;
};

/// A document being read: its tokens, and where its strings are unescaped.
struct Source {
  Tokens tokens;
  Strings strings;

  /// The current string token's contents; moves past it.
  Problem string(std::string_view& out) {
    const Problem problem = strings.contents(tokens.quoted(), out);
    tokens.next();
    return problem;
  }
  /// The current member's key; moves past it and its colon.
  Problem key(std::string_view& out) {
    if (tokens.current() != '"') return Problem::malformed;
    if (const Problem problem = string(out); problem != Problem::none) return problem;
    return tokens.take(':') ? Problem::none : Problem::malformed;
  }
  /// Moves past the comma between two elements or members, or past the closing `bracket`
  /// (then `more` is false).
  Problem separator(char bracket, bool& more) {
    more = tokens.take(',');
    return more || tokens.take(bracket) ? Problem::none : Problem::malformed;
  }
};

/// Whether a value that starts with `byte` is an array or an object.
bool opensContainer(char byte) { return byte == '[' || byte == '{'; }

/// Whether a scalar that starts with `byte` is true, false or null (else it is a number).
bool startsAtom(char byte) { return byte == 't' || byte == 'f' || byte == 'n'; }

/// Whether a value that starts with `byte` starts as a number does.
bool startsNumber(char byte) { return byte == '-' || isDigit(byte); }

/// Ascending byte order; first bytes settle most comparisons without a call.
inline bool keysInOrder(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front())
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

/// A walk that only checks whether a value is valid and already in the writer's form for a
/// style that sorts keys: compact, its strings and keys free of anything the writer escapes,
/// its numbers short integers other than -0, its objects' keys strictly ascending (so none
/// repeats). It gives up at the first token that is not, leaving the value to a full rewrite,
/// which also names any fault; so one that passes is the text that the rewrite would write.
///
/// It goes through the tokens in one flat loop, with the open containers on a stack of its
/// own. Tokens of a compact text abut, so each token must start where the last one ended; a
/// string ends just before the next token, at a quote. Escapes are looked for once, over the
/// whole text that passed: outside strings, a compact valid text holds no backslash or slash.
class FormCheck {
 public:
  FormCheck(Tokens& tokens, JsonStyle style)
      : tokens_(tokens), escapeSlash_(style.escapeSlash), begin_(tokens.position()), end_(begin_) {}

  /// Whether the current value, nested at `depth`, is in the writer's form; moves past it.
  bool value(int depth);
  /// The text of the values checked so far.
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

 private:
  /// An open container: an object with the last key read in it, or an array. Left without
  /// initializers, so that the stack of them costs nothing until used.
  struct Open {
    const char* key;  ///< the last key, for an object that has one
    std::uint32_t keySize;
    bool object;
  };

  Tokens& tokens_;
  bool escapeSlash_;
  const char* begin_;
  const char* end_;  ///< where the last token taken ends
};

bool FormCheck::value(int depth) {
  const char* const text = tokens_.text();
  const std::uint32_t* const starts = tokens_.starts();
  std::uint32_t at = tokens_.mark();
  std::uint32_t end = starts[at];  // where the next token must start
  std::array<Open, kMaxJsonDepth> open;
  int opened = 0;
  bool atKey = false;  // a member of the innermost object starts here
  for (;;) {
    if (atKey) {
      const std::uint32_t start = starts[at];
      const std::uint32_t colon = starts[at + 1];
      if (start != end || text[start] != '"' || text[colon - 1] != '"' || text[colon] != ':')
        return false;
      const std::string_view name(text + start + 1, colon - start - 2);
      Open& object = open[opened - 1];
      if (object.key != nullptr && !keysInOrder({object.key, object.keySize}, name)) return false;
      object.key = name.data();
      object.keySize = static_cast<std::uint32_t>(name.size());
      end = colon + 1;
      at += 2;
      atKey = false;
    }
    // A value.
    const std::uint32_t start = starts[at];
    if (start != end) return false;
    const char first = text[start];
    const std::uint32_t next = starts[at + 1];
    if (first == '"') {
      if (text[next - 1] != '"') return false;
      end = next;
      ++at;
    } else if (opensContainer(first)) {
      if (depth + opened >= kMaxJsonDepth) return false;
      end = start + 1;
      ++at;
      const char close = first == '[' ? ']' : '}';
      if (next == end && text[next] == close) {
        end = next + 1;
        ++at;
      } else {
        open[opened++] = Open{nullptr, 0, first == '{'};
        atKey = first == '{';
        continue;
      }
    } else {
      const std::string_view token(text + start, next - start);
      const bool inForm = startsNumber(first)
                              ? isShortInteger(token) && token != "-0"
                              : token == "true" || token == "false" || token == "null";
      if (!inForm) return false;
      end = next;
      ++at;
    }
    // What follows a value: the containers it closes, then a comma or the end.
    for (;;) {
      if (opened == 0) {
        end_ = text + end;
        // The whole text at once: memchr(), with the widest vectors the processor has, finds
        // a backslash in a long text faster than holdsEscape(), which suits short strings.
        const std::string_view checked = this->text();
        if (escapeSlash_ ? holdsEscape(checked, true)
                         : std::memchr(checked.data(), '\\', checked.size()) != nullptr)
          return false;
        tokens_.rewind(at);
        return true;
      }
      const std::uint32_t separator = starts[at];
      if (separator != end) return false;
      const Open& inner = open[opened - 1];
      end = separator + 1;
      ++at;
      if (text[separator] == ',') {
        atKey = inner.object;
        break;
      }
      if (text[separator] != (inner.object ? '}' : ']')) return false;
      --opened;
    }
  }
}

/// Writes the text of one scalar value, as the writer below does. Defined with the writer.
void writeScalar(const AgentValue& value, JsonStyle style, std::string& out);

/// One complete walk over a value that writes it as the writer would write the value read,
/// without building it: strings are unescaped and escaped again, numbers read and written
/// again, and each object's members, written as they come, are put in order afterwards (and
/// a repeated key's last value kept in the place of the first) only when they need it.
///
/// Most text is already in the writer's form. Tokens and punctuation that the writer writes as
/// they stand, and that follow one another in the source, are gathered into one run of the
/// source and appended at once when something else has to be written; text in the writer's
/// form with no whitespace is thus copied whole.
class Rewrite {
 public:
  /// One member written so far: its key and the span of its text (key, colon, value) in the
  /// text written.
  struct Span {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };
  /// The working lists of a rewrite, kept from one to the next by the thread's read scratch.
  struct Lists {
    std::vector<Span> spans;  ///< the members of the objects being written, innermost last
    std::vector<std::size_t> order;
    std::string body;
  };

  Rewrite(Source& source, JsonStyle style, std::string& out, Lists& lists)
      : source_(source),
        style_(style),
        out_(out),
        spans_(lists.spans),
        order_(lists.order),
        body_(lists.body) {}

  /// Writes the current value, nested at `depth`.
  Problem writeValue(int depth) {
    const Problem problem = write(depth);
    flush();
    return problem;
  }

 private:
  /// Writes `token`, text of the source that the writer writes as it stands.
  void copy(std::string_view token) {
    if (token.data() != runEnd_) {
      flush();
      runBegin_ = token.data();
    }
    runEnd_ = token.data() + token.size();
  }
  /// Writes one punctuation byte; the run takes it in when the source has it next. (The
  /// source is padded, so the byte after the run can always be looked at.)
  void put(char byte) {
    if (runEnd_ != nullptr && *runEnd_ == byte) {
      ++runEnd_;
      return;
    }
    flush();
    out_.push_back(byte);
  }
  /// Where to write text that is not the source's: after the run, once it is appended.
  std::string& text() {
    flush();
    return out_;
  }
  void flush() {
    if (runBegin_ != runEnd_) out_.append(runBegin_, runEnd_);
    runBegin_ = runEnd_ = nullptr;
  }
  /// The size of the text written so far, the run included.
  std::size_t size() const { return out_.size() + static_cast<std::size_t>(runEnd_ - runBegin_); }

  Problem write(int depth);
  Problem writeString();
  Problem writeArray(int depth);
  Problem writeObject(int depth);

  /// Whether a string token (quotes included) holds nothing that the writer escapes.
  bool writtenAsItIs(std::string_view token) const {
    return !holdsEscape(token, style_.escapeSlash);
  }
  /// Puts the members from spans_[base] in the writer's order, inside the object's braces.
  void reorder(std::size_t base, std::size_t bodyBegin);

  Source& source_;
  JsonStyle style_;
  std::string& out_;
  const char* runBegin_ = nullptr;  ///< the run of the source not yet appended to out_
  const char* runEnd_ = nullptr;
  std::vector<Span>& spans_;
  std::vector<std::size_t>& order_;
  std::string& body_;
};

/// One complete walk over a document: every value is visited, so every value is validated.
class Walk {
 public:
  /// A walk that reads the whole document, or, with `wanted`, of a root object only the
  /// members it names (writing text with `lists`, with room for `textSize` bytes at once):
  /// the others are visited and dropped, and the root object itself is not built.
  Walk(Source& source, std::span<RootMember>* wanted, Rewrite::Lists& lists, std::size_t textSize)
      : source_(source), wanted_(wanted), lists_(lists), textSize_(textSize) {}

  /// Reads the current value, nested at `depth`, into `out`.
  Problem read(int depth, AgentValue& out);

 private:
  /// Each value is read straight into its place, a container into the value that holds it:
  /// a value is never moved but when its container grows. Room for a few entries is made at
  /// the first, which most objects of a message never outgrow.
  static constexpr std::size_t kFirstRoom = 4;
  Problem readArray(int depth, AgentValue& out);
  Problem readObject(int depth, AgentValue& out);
  /// Reads the members of a root object that wanted_ names, and visits the others.
  Problem readWanted();
  /// Writes the current value as text in `style` to `text`, which it replaces.
  Problem writeText(JsonStyle style, std::string& text);

  Source& source_;
  std::span<RootMember>* wanted_;
  Rewrite::Lists& lists_;
  std::size_t textSize_;
};

Problem Walk::read(int depth, AgentValue& out) {
  Tokens& tokens = source_.tokens;
  const char first = tokens.current();
  if (opensContainer(first)) {
    if (depth >= kMaxJsonDepth) return Problem::tooDeep;
    tokens.next();
    return first == '[' ? readArray(depth + 1, out) : readObject(depth + 1, out);
  }
  if (first == '"') {
    std::string_view text;
    const Problem problem = source_.string(text);
    if (problem == Problem::none) out.emplace<std::string>().assign(text);
    return problem;
  }
  Problem problem = Problem::malformed;
  if (startsAtom(first)) {
    problem = readAtom(tokens.scalar(), out);
  } else if (startsNumber(first)) {
    problem = readNumberToken(tokens.scalar(), out);
  }
  tokens.next();
  return problem;
}

Problem Walk::readArray(int depth, AgentValue& out) {
  AgentValue::Array& elements = out.emplace<AgentValue::Array>();
  bool more = !source_.tokens.take(']');
  while (more) {
    if (elements.empty()) elements.reserve(kFirstRoom);
    if (auto problem = read(depth, elements.emplace_back()); problem != Problem::none) {
      return problem;
    }
    if (auto problem = source_.separator(']', more); problem != Problem::none) return problem;
  }
  return Problem::none;
}

Problem Walk::readObject(int depth, AgentValue& out) {
  if (wanted_ && depth == 1) return readWanted();
  AgentValue::Object& members = out.emplace<AgentValue::Object>();
  bool more = !source_.tokens.take('}');
  while (more) {
    std::string_view key;
    if (auto problem = source_.key(key); problem != Problem::none) return problem;
    if (members.empty()) members.reserve(kFirstRoom);
    AgentValue::Member& member = members.emplace_back();
    member.key.assign(key);
    if (auto problem = read(depth, member.value); problem != Problem::none) return problem;
    if (auto problem = source_.separator('}', more); problem != Problem::none) return problem;
  }
  if (hasRepeatedKeys(members)) mergeRepeatedKeys(members);
  return Problem::none;
}

Problem Walk::readWanted() {
  bool more = !source_.tokens.take('}');
  while (more) {
    std::string_view key;
    if (auto problem = source_.key(key); problem != Problem::none) return problem;
    auto wanted = std::find_if(wanted_->begin(), wanted_->end(),
                               [&](const RootMember& member) { return member.key == key; });
    Problem problem;
    if (wanted == wanted_->end()) {
      AgentValue dropped;
      problem = read(1, dropped);
    } else if (wanted->keptAs) {
      problem = writeText(*wanted->keptAs, wanted->text);
    } else {
      problem = read(1, wanted->value);  // replaces an earlier member of the same key
    }
    if (problem == Problem::none) problem = source_.separator('}', more);
    if (problem != Problem::none) return problem;
    if (wanted != wanted_->end()) wanted->found = true;
  }
  return Problem::none;
}

Problem Walk::writeText(JsonStyle style, std::string& text) {
  // Most values come in the writer's form already: checked, they are copied whole.
  if (style.sortKeys) {
    const std::uint32_t start = source_.tokens.mark();
    FormCheck check(source_.tokens, style);
    if (check.value(1)) {
      text.assign(check.text());
      return Problem::none;
    }
    source_.tokens.rewind(start);
  }
  text.clear();
  text.reserve(textSize_);
  return Rewrite(source_, style, text, lists_).writeValue(1);
}

Problem Rewrite::write(int depth) {
  Tokens& tokens = source_.tokens;
  const char first = tokens.current();
  if (opensContainer(first)) {
    if (depth >= kMaxJsonDepth) return Problem::tooDeep;
    tokens.next();
    return first == '[' ? writeArray(depth + 1) : writeObject(depth + 1);
  }
  if (first == '"') return writeString();
  if (!startsAtom(first) && !startsNumber(first)) return Problem::malformed;
  const std::string_view token = tokens.scalar();
  tokens.next();
  // A plain integer is written as it came, but for "-0", which the writer writes as "0".
  if (startsNumber(first) && isShortInteger(token) && token != "-0") {
    copy(token);
    return Problem::none;
  }
  // Read as the reader reads scalars, from their token, and written as the writer would;
  // true, false and null are written as they stand.
  AgentValue scalar;
  if (startsAtom(first)) {
    const Problem problem = readAtom(token, scalar);
    if (problem == Problem::none) copy(token);
    return problem;
  }
  const Problem problem = readNumberToken(token, scalar);
  if (problem == Problem::none) writeScalar(scalar, style_, text());
  return problem;
}

Problem Rewrite::writeString() {
  // Without an escape, the string's text is already what the writer would write (the scan
  // has checked its UTF-8 and refused raw control characters); it is copied as it is.
  const std::string_view token = source_.tokens.quoted();
  if (writtenAsItIs(token)) {
    source_.tokens.next();
    copy(token);
    return Problem::none;
  }
  std::string_view unescaped;
  const Problem problem = source_.string(unescaped);
  if (problem == Problem::none) writeJSONString(unescaped, style_.escapeSlash, text());
  return problem;
}

Problem Rewrite::writeArray(int depth) {
  put('[');
  bool more = !source_.tokens.take(']');
  while (more) {
    if (auto problem = write(depth); problem != Problem::none) return problem;
    if (auto problem = source_.separator(']', more); problem != Problem::none) return problem;
    if (more) put(',');
  }
  put(']');
  return Problem::none;
}

Problem Rewrite::writeObject(int depth) {
  put('{');
  const std::size_t bodyBegin = size();
  const std::size_t base = spans_.size();
  // Whether the members came in the writer's order with no key twice: then they stay as written.
  bool inOrder = true;
  bool more = !source_.tokens.take('}');
  while (more) {
    // A key without an escape is its own text, in the document; one with an escape is
    // unescaped into the read's room for strings. Either way the key stays valid while the
    // object is written.
    if (source_.tokens.current() != '"') return Problem::malformed;
    const std::string_view quoted = source_.tokens.quoted();
    std::string_view key;
    if (auto problem = source_.key(key); problem != Problem::none) return problem;
    if (spans_.size() > base) {
      const std::string_view previous = spans_.back().key;
      inOrder = inOrder && (style_.sortKeys ? keysInOrder(previous, key) : previous != key);
    }
    const std::size_t begin = size();
    if (key.data() == quoted.data() + 1 &&
        (!style_.escapeSlash || key.find('/') == std::string_view::npos)) {
      copy(quoted);
    } else {
      writeJSONString(key, style_.escapeSlash, text());
    }
    put(':');
    if (auto problem = write(depth); problem != Problem::none) return problem;
    spans_.push_back({key, begin, size()});
    if (auto problem = source_.separator('}', more); problem != Problem::none) return problem;
    if (more) put(',');
  }
  // Without sorting, a repeat of any earlier key, not only of the one before, needs merging.
  if (inOrder && !style_.sortKeys && spans_.size() - base > 2) {
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = base; i < spans_.size() && inOrder; ++i) {
      inOrder = seen.insert(spans_[i].key).second;
    }
  }
  if (!inOrder) {
    flush();
    reorder(base, bodyBegin);
  }
  spans_.resize(base);
  put('}');
  return Problem::none;
}

void Rewrite::reorder(std::size_t base, std::size_t bodyBegin) {
  // Each key once, with the value of its last member: in key order when sorting, else in the
  // place of its first member.
  order_.clear();
  if (style_.sortKeys) {
    for (std::size_t i = base; i < spans_.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return spans_[a].key < spans_[b].key; });
    // Of a run of equal keys, the last (the stable sort keeps them in order) stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i + 1 < order_.size() && spans_[order_[i]].key == spans_[order_[i + 1]].key) continue;
      order_[kept++] = order_[i];
    }
    order_.resize(kept);
  } else {
    std::unordered_map<std::string_view, std::size_t> place;  // key -> its index in order_
    for (std::size_t i = base; i < spans_.size(); ++i) {
      auto [found, fresh] = place.try_emplace(spans_[i].key, order_.size());
      if (fresh) {
        order_.push_back(i);
      } else {
        order_[found->second] = i;
      }
    }
  }
  body_.clear();
  for (std::size_t i : order_) {
    if (!body_.empty()) body_.push_back(',');
    const Span& span = spans_[i];
    // A later member's span holds the same key text, so writing a first member's place with
    // the last member's span keeps the key and takes the later value.
    body_.append(out_, span.begin, span.end - span.begin);
  }
  out_.resize(bodyBegin);
  out_.append(body_);
}

/// The structural scan and the buffer that a read works in, kept per thread between reads.
struct ReadScratch {
  /// Texts longer than this are read with memory that is released afterwards, so one huge
  /// line does not pin its buffers for the life of the thread.
  static constexpr std::size_t kKeepLimit = std::size_t{8} << 20;
  /// Room made at the least, for every short line.
  static constexpr std::size_t kLeastCapacity = 4096;

  std::unique_ptr<simdjson::internal::dom_parser_implementation> scan;
  /// The text, padded with zeros, then room for its strings unescaped: as much again.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;  ///< the longest text that both have room for
  Rewrite::Lists rewriteLists;

  /// Copies `text` into the buffer and scans it; the copy.
  simdjson::error_code scanned(std::string_view text, const char*& copy) {
    if (text.size() > capacity) {
      const std::size_t size = std::max(text.size(), kLeastCapacity);
      buffer.reset(new char[2 * (size + simdjson::SIMDJSON_PADDING)]);
      const auto error =
          scan ? scan->set_capacity(size)
               : simdjson::get_active_implementation()->create_dom_parser_implementation(
                     size, kMaxJsonDepth, scan);
      if (error) {
        release();
        return error;
      }
      capacity = size;
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    copy = buffer.get();
    return scan->stage1(reinterpret_cast<const std::uint8_t*>(copy), text.size(),
                        simdjson::stage1_mode::regular);
  }
  /// Where the strings of the text last scanned are unescaped.
  char* stringRoom(std::size_t textSize) {
    return buffer.get() + textSize + simdjson::SIMDJSON_PADDING;
  }

  void release() {
    scan.reset();
    buffer.reset();
    capacity = 0;
    rewriteLists = {};
  }
};

/// Reads the document `text` into `out`, or only the `wanted` members of a root object;
/// `first` gets the root's first byte.
Problem readDocument(ReadScratch& scratch, std::string_view text, AgentValue& out,
                     std::span<RootMember>* wanted, char& first) {
  if (std::all_of(text.begin(), text.end(), isJsonSpace)) return Problem::empty;
  const char* copy = nullptr;
  if (auto error = scratch.scanned(text, copy)) return problemOf(error);
  Source source{
      Tokens(copy, scratch.scan->structural_indexes.get(), scratch.scan->n_structural_indexes),
      Strings(*scratch.scan, scratch.stringRoom(text.size()))};
  first = source.tokens.current();
  // A member's text is about as long as its part of the text, at most all of it.
  Walk walk(source, wanted, scratch.rewriteLists, wanted ? text.size() : 0);
  if (auto problem = walk.read(0, out); problem != Problem::none) return problem;
  return source.tokens.atEnd() ? Problem::none : Problem::trailing;
}

// ---------------------------------------------------------------------------------------------
// Writing

/// The escape letter of each byte in a string: 0 for a byte written as itself, 'u' for \u00XX.
using EscapeTable = std::array<char, 256>;

constexpr EscapeTable makeEscapes(bool escapeSlash) {
  EscapeTable table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  if (escapeSlash) table['/'] = '/';
  return table;
}

constexpr EscapeTable kSlashEscapes = makeEscapes(true);
constexpr EscapeTable kPlainEscapes = makeEscapes(false);

/// The most bytes one byte of a string takes once written: \u00XX.
constexpr std::size_t kLongestEscape = 6;

/// Writes `byte` at `to` as it is written in a string; where the writing ends. Writes two
/// bytes even when the byte takes one, so that only \u00XX takes a branch.
inline char* putEscaped(char byte, const EscapeTable& escapes, char* to) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto code = static_cast<unsigned char>(byte);
  const char escape = escapes[code];
  if (escape == 'u') [[unlikely]] {
    std::memcpy(to, "\\u00", 4);
    to[4] = kHex[code >> 4];
    to[5] = kHex[code & 0xf];
    return to + 6;
  }
  const bool escaped = escape != 0;
  to[0] = escaped ? '\\' : byte;
  to[1] = escape;
  return to + 1 + escaped;
}

/// The bytes of an eight-byte word of a string that are escaped when written, by kind.
struct WordEscapes {
  std::uint64_t pairs;     ///< quotes, backslashes (and slashes): a backslash before the byte
  std::uint64_t controls;  ///< control characters: \b, \n and the like, or \u00XX

  WordEscapes(const char* at, bool escapeSlash) {
    const std::uint64_t word = wordAt(at);
    pairs =
        bytesEqual(word, '"') | bytesEqual(word, '\\') | (escapeSlash ? bytesEqual(word, '/') : 0);
    controls = bytesBelow(word, 0x20);
  }
  bool any() const { return (pairs | controls) != 0; }
};

/// The bytes of sixteen bytes of a string that are escaped when written, by kind, one bit a
/// byte (bit i for the byte at i).
struct BlockEscapes {
  static constexpr std::size_t kSize = 16;
  unsigned pairs;     ///< quotes, backslashes (and slashes): a backslash before the byte
  unsigned controls;  ///< control characters: \b, \n and the like, or \u00XX

  BlockEscapes(const char* at, bool escapeSlash) {
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto equal = [&](char byte) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(byte)); };
    __m128i marked = _mm_or_si128(equal('"'), equal('\\'));
    if (escapeSlash) marked = _mm_or_si128(marked, equal('/'));
    pairs = static_cast<unsigned>(_mm_movemask_epi8(marked));
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    controls = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(block, lastControl), lastControl)));
#else
    const WordEscapes low(at, escapeSlash), high(at + 8, escapeSlash);
    pairs = packedHighBits(low.pairs) | packedHighBits(high.pairs) << 8;
    controls = packedHighBits(low.controls) | packedHighBits(high.controls) << 8;
#endif
  }
};

/// Writes the block at `at` whose only escapes are pairs (marked in `pairs`); where the
/// writing ends. The bytes between escapes are copied a block at a time, straight from the
/// text: reads up to a block past the block's end and writes up to a block past the writing's.
inline char* putPairs(const char* at, unsigned pairs, char* to) {
  constexpr int kSize = BlockEscapes::kSize;
  int from = 0;  // the first byte not yet written
  for (; pairs != 0; pairs &= pairs - 1) {
    const int escaped = std::countr_zero(pairs);
    std::memcpy(to, at + from, kSize);
    to += escaped - from;
    *to++ = '\\';
    from = escaped;  // the escaped byte itself goes with the next piece
  }
  std::memcpy(to, at + from, kSize);
  return to + kSize - from;
}

#if PALLAX_SPREAD_ESCAPES
/// For each set of pair bytes among eight (bit i for byte i), the shuffle that spreads the
/// eight bytes over sixteen with a gap before each pair byte. A gap, like the unused end,
/// takes 0x80, which the shuffle makes 0 and which marks where a backslash goes.
constexpr auto kSpreads = [] {
  std::array<std::array<std::uint8_t, 16>, 256> table{};
  for (unsigned pairs = 0; pairs < 256; ++pairs) {
    std::size_t out = 0;
    for (std::uint8_t byte = 0; byte < 8; ++byte) {
      if ((pairs >> byte & 1) != 0) table[pairs][out++] = 0x80;
      table[pairs][out++] = byte;
    }
    while (out < 16) table[pairs][out++] = 0x80;
  }
  return table;
}();

/// Writes the eight bytes in the low half of `bytes`, each marked in `pairs` after a
/// backslash, as one sixteen-byte store; where the writing ends.
[[gnu::target("ssse3,popcnt")]] inline char* spreadEight(__m128i bytes, unsigned pairs, char* to) {
  const __m128i control = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpreads[pairs].data()));
  const __m128i gaps = _mm_cmplt_epi8(control, _mm_setzero_si128());
  const __m128i spread =
      _mm_or_si128(_mm_shuffle_epi8(bytes, control), _mm_and_si128(gaps, _mm_set1_epi8('\\')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), spread);
  return to + 8 + std::popcount(pairs);
}

/// Writes the blocks from `at` while a whole one is left before `end` and holds no control
/// character, moving `at` past them; where the writing ends. Each half block is spread by
/// one shuffle, whatever its escapes, so dense escapes take no branch of their own.
[[gnu::target("ssse3,popcnt")]] char* spreadBlocks(const char*& at, const char* end,
                                                   bool escapeSlash, char* to) {
  constexpr std::ptrdiff_t kSize = BlockEscapes::kSize;
  const char* from = at;  // a copy, which the stores through `to` cannot be taken to change
  for (; end - from >= kSize; from += kSize) {
    const BlockEscapes block(from, escapeSlash);
    if (block.controls != 0) break;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    to = spreadEight(bytes, block.pairs & 0xff, to);
    to = spreadEight(_mm_srli_si128(bytes, 8), block.pairs >> 8, to);
  }
  at = from;
  return to;
}

/// Whether this processor has the shuffle that spreadBlocks() uses.
bool canSpread() {
  static const bool supported = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return supported;
}
#endif

/// Whether any of the eight bytes at `at` is escaped when written.
bool wordNeedsEscape(const char* at, bool escapeSlash) {
  return WordEscapes(at, escapeSlash).any();
}

/// The length of the run of bytes from `first` that are written as themselves. Plain text is
/// checked eight bytes at a time; only a word holding an escape is looked at byte by byte.
std::size_t plainRun(const char* first, const char* last, const EscapeTable& escapes) {
  const bool escapeSlash = escapes['/'] != 0;
  const char* at = first;
  while (last - at >= 8 && !wordNeedsEscape(at, escapeSlash)) at += 8;
  while (at != last && escapes[static_cast<unsigned char>(*at)] == 0) ++at;
  return static_cast<std::size_t>(at - first);
}

/// Writes one value; keeps one scratch list of member pointers for sorting every object.
class Writer {
 public:
  Writer(JsonStyle style, std::string& out) : style_(style), out_(out) {}

  bool write(const AgentValue& value);

 private:
  bool writeObject(const AgentValue::Object& members);
  bool writeMember(const AgentValue::Member& member);
  bool writeNumber(double value);

  JsonStyle style_;
  std::string& out_;
  /// The members of the objects being written, sorted per object; nested objects stack theirs
  /// above their parent's, so the list is indexed, never iterated across a write.
  std::vector<const AgentValue::Member*> order_;
};

bool Writer::write(const AgentValue& value) {
  switch (value.kind()) {
    case AgentValue::Kind::object:
      return writeObject(*value.asObject());
    case AgentValue::Kind::array: {
      out_.push_back('[');
      bool first = true;
      for (const auto& element : *value.asArray()) {
        if (!first) out_.push_back(',');
        first = false;
        if (!write(element)) return false;
      }
      out_.push_back(']');
      return true;
    }
    case AgentValue::Kind::string:
      writeJSONString(*value.asString(), style_.escapeSlash, out_);
      return true;
    case AgentValue::Kind::integer: {
      char digits[24];
      const auto result = std::to_chars(digits, digits + sizeof digits, *value.asInteger());
      out_.append(digits, result.ptr);
      return true;
    }
    case AgentValue::Kind::number:
      return writeNumber(*value.asNumber());
    case AgentValue::Kind::boolean:
      out_.append(*value.asBoolean() ? "true" : "false");
      return true;
    case AgentValue::Kind::null:
      out_.append("null");
      return true;
  }
  return false;
}

/// Ascending byte order of keys; their first bytes settle most comparisons without a call.
bool keyBefore(const AgentValue::Member* a, const AgentValue::Member* b) {
  const std::string& x = a->key;
  const std::string& y = b->key;
  if (!x.empty() && !y.empty() && x.front() != y.front()) {
    return static_cast<unsigned char>(x.front()) < static_cast<unsigned char>(y.front());
  }
  return x < y;
}

bool Writer::writeObject(const AgentValue::Object& members) {
  out_.push_back('{');
  if (!style_.sortKeys) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!writeMember(members[i])) return false;
    }
  } else {
    const std::size_t base = order_.size();
    for (const auto& member : members) order_.push_back(&member);
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(), keyBefore);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!writeMember(*order_[base + i])) return false;
    }
    order_.resize(base);
  }
  out_.push_back('}');
  return true;
}

bool Writer::writeMember(const AgentValue::Member& member) {
  writeJSONString(member.key, style_.escapeSlash, out_);
  out_.push_back(':');
  return write(member.value);
}

bool Writer::writeNumber(double value) {
  if (!std::isfinite(value)) return false;
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
  out_.append(text);
  // "5" or "-0" would read back as an integer.
  const bool integral = std::none_of(text.begin(), text.end(),
                                     [](char c) { return c == '.' || c == 'e' || c == 'n'; });
  if (integral) out_.append(".0");
  return true;
}

void writeScalar(const AgentValue& value, JsonStyle style, std::string& out) {
  Writer(style, out).write(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AgentValue

AgentValue::AgentValue(Object members) : payload_(std::move(members)) {
  Object& stored = std::get<Object>(payload_);
  if (hasRepeatedKeys(stored)) mergeRepeatedKeys(stored);
}

AgentValue::AgentValue(Array elements) : payload_(std::move(elements)) {}

AgentValue::AgentValue(std::string text) : payload_(std::move(text)) {}

AgentValue AgentValue::integer(std::int64_t value) {
  AgentValue result;
  result.payload_ = value;
  return result;
}

AgentValue AgentValue::number(double value) {
  AgentValue result;
  result.payload_ = value;
  return result;
}

AgentValue AgentValue::boolean(bool value) {
  AgentValue result;
  result.payload_ = value;
  return result;
}

std::optional<std::int64_t> AgentValue::asInteger() const {
  if (const auto* value = std::get_if<std::int64_t>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<double> AgentValue::asNumber() const {
  if (const auto* value = std::get_if<double>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<bool> AgentValue::asBoolean() const {
  if (const auto* value = std::get_if<bool>(&payload_)) return *value;
  return std::nullopt;
}

const AgentValue* AgentValue::find(std::string_view key) const {
  const Object* members = asObject();
  return members ? findIn(*members, key) : nullptr;
}

AgentValue& AgentValue::set(std::string key, AgentValue value) {
  Object& members = std::get<Object>(payload_);
  for (auto& member : members) {
    if (member.key == key) {
      member.value = std::move(value);
      return *this;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

bool operator==(const AgentValue& a, const AgentValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case AgentValue::Kind::object:
      return sameMembers(*a.asObject(), *b.asObject());
    case AgentValue::Kind::array:
      return *a.asArray() == *b.asArray();
    case AgentValue::Kind::string:
      return *a.asString() == *b.asString();
    case AgentValue::Kind::integer:
      return *a.asInteger() == *b.asInteger();
    case AgentValue::Kind::number:
      return *a.asNumber() == *b.asNumber();
    case AgentValue::Kind::boolean:
      return *a.asBoolean() == *b.asBoolean();
    case AgentValue::Kind::null:
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

namespace {

/// Reads as readDocument() does, with the calling thread's scratch, which is kept between
/// reads but for those of a text too long to keep buffers for.
Problem readOnThread(std::string_view text, AgentValue& out, std::span<RootMember>* wanted,
                     char& first) {
  thread_local ReadScratch scratch;
  const Problem problem = readDocument(scratch, text, out, wanted, first);
  if (text.size() > ReadScratch::kKeepLimit) scratch.release();
  return problem;
}

/// The kind of a value read whole that starts with `byte`; a number's says no more.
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
    case 'n':
      return AgentValue::Kind::null;
    default:
      return AgentValue::Kind::number;
  }
}

}  // namespace

Outcome<AgentValue::Kind> readMembers(std::string_view text, std::span<RootMember> wanted) {
  for (RootMember& member : wanted) member.found = false;
  AgentValue root;
  char first = 0;
  const Problem problem = readOnThread(text, root, &wanted, first);
  if (problem != Problem::none) return failureOf(problem);
  // A root number was read whole: its kind tells an integer from another number.
  return startsNumber(first) ? root.kind() : kindOf(first);
}

Outcome<AgentValue> readJSON(std::string_view text) {
  AgentValue value;
  char first = 0;
  const Problem problem = readOnThread(text, value, nullptr, first);
  if (problem != Problem::none) return failureOf(problem);
  return value;
}

bool writeJSON(const AgentValue& value, JsonStyle style, std::string& out) {
  return Writer(style, out).write(value);
}

std::string toJSON(const AgentValue& value, JsonStyle style) {
  std::string out;
  if (writeJSON(value, style, out)) return out;
  // Only a non-finite number fails; write the value again with each such number as null.
  struct {
    AgentValue operator()(const AgentValue& v) const {
      if (auto number = v.asNumber(); number && !std::isfinite(*number)) return AgentValue();
      if (const auto* elements = v.asArray()) {
        AgentValue::Array copy;
        copy.reserve(elements->size());
        for (const auto& element : *elements) copy.push_back((*this)(element));
        return AgentValue(std::move(copy));
      }
      if (const auto* members = v.asObject()) {
        AgentValue::Object copy;
        copy.reserve(members->size());
        for (const auto& member : *members) copy.push_back({member.key, (*this)(member.value)});
        return AgentValue(std::move(copy));
      }
      return v;
    }
  } finiteOnly;
  out.clear();
  writeJSON(finiteOnly(value), style, out);
  return out;
}

namespace {

/// Writes the fewer than two blocks of a string's bytes at `at` through a copy padded with
/// spaces, so that they too are taken a block at a time; the padding's own output is dropped.
char* putTail(const char* at, std::size_t count, const EscapeTable& escapes, bool escapeSlash,
              char* to) {
  constexpr std::size_t kBlock = BlockEscapes::kSize;
  char padded[3 * kBlock];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, at, count);
  for (std::size_t offset = 0; offset < count; offset += kBlock) {
    const std::size_t taken = std::min(kBlock, count - offset);
    const BlockEscapes block(padded + offset, escapeSlash);
    if (block.controls == 0) {
      // The padding comes last in the block and is written as it is: byte for byte.
      to = putPairs(padded + offset, block.pairs, to) - (kBlock - taken);
    } else {
      for (std::size_t i = 0; i < taken; ++i) to = putEscaped(padded[offset + i], escapes, to);
    }
  }
  return to;
}

/// Escapes the bytes from `at` to `last`, which start with one to escape, into `out`.
[[gnu::noinline]] void writeEscaped(const char* at, const char* last, bool escapeSlash,
                                    std::string& out) {
  const EscapeTable& escapes = escapeSlash ? kSlashEscapes : kPlainEscapes;
  // The bytes are escaped a chunk at a time into a buffer with room for the chunk's worst case
  // (and for the bytes written past the end), and appended from there: one pass, written
  // through a pointer. Blocks without control characters are spread by shuffles where the
  // processor has them, else copied in pieces between their escapes; only a block with one is
  // taken byte by byte. A block's pieces are read from the text, up to a block past it, so
  // the last bytes are taken from a padded copy.
  constexpr std::size_t kChunk = 1024;
  constexpr std::size_t kBlock = BlockEscapes::kSize;
  char buffer[kChunk * kLongestEscape + kBlock];
#if PALLAX_SPREAD_ESCAPES
  const bool spread = canSpread();
#endif
  while (at != last) {
    const char* const end = at + std::min(kChunk, static_cast<std::size_t>(last - at));
    char* to = buffer;
#if PALLAX_SPREAD_ESCAPES
    if (spread) to = spreadBlocks(at, end, escapeSlash, to);
#endif
    for (; end - at >= static_cast<std::ptrdiff_t>(kBlock) &&
           last - at >= static_cast<std::ptrdiff_t>(2 * kBlock);
         at += kBlock) {
      const BlockEscapes block(at, escapeSlash);
      if (block.controls == 0) {
        to = putPairs(at, block.pairs, to);
      } else {
        for (std::size_t i = 0; i < kBlock; ++i) to = putEscaped(at[i], escapes, to);
      }
    }
    if (at != end) to = putTail(at, static_cast<std::size_t>(end - at), escapes, escapeSlash, to);
    at = end;
    out.append(buffer, static_cast<std::size_t>(to - buffer));
  }
}

}  // namespace

void writeJSONString(std::string_view text, bool escapeSlash, std::string& out) {
  // Most strings hold nothing to escape, and are appended as they are.
  const char* const first = text.data();
  const char* const last = first + text.size();
  const std::size_t plain = plainRun(first, last, escapeSlash ? kSlashEscapes : kPlainEscapes);
  out.push_back('"');
  out.append(first, plain);
  if (plain != text.size()) writeEscaped(first + plain, last, escapeSlash, out);
  out.push_back('"');
}

void writeMemberKey(std::string_view name, bool first, std::string& out) {
  out.append(first ? "\"" : ",\"");
  out.append(name);
  out.append("\":");
}

}  // namespace pallax
