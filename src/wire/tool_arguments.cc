/*
 * Turns the arguments of a tool call into JSON text and reads them back from a parsed value. Both
 * directions walk kInputMembers, and overloads of write() and read() chosen by the field's type
 * handle each member, so a field of a new type needs one of each. Writing appends straight to the
 * caller's string through nested ObjectWriters. Reading fills local values and stops at the first
 * failure, with a chain of Path nodes on the stack to say which member was wrong.
 */
#include "wire/tool_arguments.h"

#include <charconv>
#include <tuple>
#include <utility>

#include "wire/json_writer.h"

namespace pallax {
namespace {

using DashboardFilter = AgentInput::DashboardFilter;

/// Calls `visit(name, field)` for every field of `input`, in the order of kInputMembers, which
/// both the writer and the reader follow.
template <class Input, class Visit>
void forEachField(Input& input, Visit&& visit) {
  // The comma fold visits the members left to right, so the tuple's order fixes both the order of
  // the text and which of several wrong members is reported.
  std::apply([&](const auto&... members) { (visit(members.name, input.*members.place), ...); },
             kInputMembers);
}

// Writing: each present field becomes one member.

/// Writes an object, braces included, as writeJSON() writes its value in kRelayStyle.
class ObjectWriter {
 public:
  // The brace is written at once but closed only by close(), so a writer needs exactly one close()
  // after its last member.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  void text(std::string_view key, std::string_view value) {
    writeJSONString(value, kRelayStyle.escapeSlash, start(key));
  }
  void integer(std::string_view key, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits
    // and its error code needs no check.
    char digits[24];
    start(key).append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  /// A member whose value is an object, its members written by `fill` to the writer it gets.
  template <class Fill>
  void object(std::string_view key, Fill fill) {
    // The inner writer appends to the same string but has its own first_, so its first member gets
    // no comma. The outer writer must not add a member until the inner one is closed.
    ObjectWriter inner(start(key));
    fill(inner);
    inner.close();
  }
  void close() { out_.push_back('}'); }

 private:
  /// Starts a member: the comma before all but the first, the key and the colon.
  std::string& start(std::string_view key) {
    writeMemberKey(key, std::exchange(first_, false), out_);
    return out_;
  }

  std::string& out_;
  bool first_ = true;
};

void write(ObjectWriter& out, std::string_view key, const std::string& text) {
  out.text(key, text);
}

void write(ObjectWriter& out, std::string_view key, std::int64_t number) {
  out.integer(key, number);
}

template <InputEnumeration E>
void write(ObjectWriter& out, std::string_view key, E value) {
  out.text(key, textOf(value));
}

/// Each nested record below holds the one or two members of its JSON form.
void write(ObjectWriter& out, std::string_view key, const AgentInput::DeckName& deck) {
  out.object(key, [&](ObjectWriter& inner) {
    // No name still writes the object: {"shownDeck":{}} stands for the deck without a name, while
    // an absent field writes nothing.
    if (deck.name) inner.text("name", *deck.name);
  });
}

void write(ObjectWriter& out, std::string_view key, const AgentInput::DeckChange& change) {
  out.object(key, [&](ObjectWriter& inner) {
    if (change.name) inner.text("name", *change.name);
    // The state is written even at its default, because the reader fails without it.
    write(inner, "state", change.state);
  });
}

/// A named deck or event is {"deck"|"event": {"_0": name}}; "all" is {"all": {}}.
void write(ObjectWriter& out, std::string_view key, const DashboardFilter::Deck& deck) {
  out.object(key, [&](ObjectWriter& inner) {
    if (const auto* named = std::get_if<AgentInput::DeckName>(&deck)) {
      inner.object("deck", [&](ObjectWriter& name) {
        // For the deck without a name this leaves {"deck":{}}, which the reader turns back into a
        // DeckName with no name.
        if (named->name) name.text("_0", *named->name);
      });
    } else {
      inner.object("all", [](ObjectWriter&) {});
    }
  });
}

void write(ObjectWriter& out, std::string_view key, const DashboardFilter::Event& event) {
  out.object(key, [&](ObjectWriter& inner) {
    if (const auto* named = std::get_if<DashboardFilter::EventName>(&event)) {
      inner.object("event", [&](ObjectWriter& name) { name.text("_0", named->name); });
    } else {
      inner.object("all", [](ObjectWriter&) {});
    }
  });
}

template <class T>
void writePresent(ObjectWriter& out, std::string_view key, const std::optional<T>& field) {
  if (field) write(out, key, *field);
}

void write(ObjectWriter& out, std::string_view key, const DashboardFilter& filter) {
  out.object(key, [&](ObjectWriter& inner) {
    writePresent(inner, "deck", filter.deck);
    writePresent(inner, "event", filter.event);
    writePresent(inner, "period", filter.period);
  });
}

void writeFields(ObjectWriter& out, const AgentInput& input) {
  forEachField(input,
               [&](std::string_view name, const auto& field) { writePresent(out, name, field); });
}

// Reading: the first member that breaks the rules fails the whole read.

using Failure = std::optional<AgentFailure>;

/// Where a member sits in the record being read; rendered only for a failure message.
struct Path {
  // Null for a member of the outermost record. A parent is a caller's local or temporary, so a
  // Path must not be kept beyond the read() it was made for.
  const Path* parent;
  std::string_view key;

  std::string text() const {
    // Recursion puts the outermost key first: key "state" under parent "deck" gives "deck.state".
    std::string prefix = parent ? parent->text() + "." : std::string();
    return prefix.append(key);
  }
};

AgentFailure invalidInput(std::string message) { return {"invalid_input", std::move(message)}; }

AgentFailure wrongMember(const Path& path, std::string_view problem) {
  return invalidInput(path.text().append(" ").append(problem).append("."));
}

// readOptional() chooses among these by the field's type and they call it for their own members,
// so they are declared ahead of it.
Failure read(const AgentValue& value, const Path& path, AgentInput::DeckName& deck);
Failure read(const AgentValue& value, const Path& path, AgentInput::DeckChange& change);
Failure read(const AgentValue& value, const Path& path, DashboardFilter::Deck& deck);
Failure read(const AgentValue& value, const Path& path, DashboardFilter::Event& event);
Failure read(const AgentValue& value, const Path& path, DashboardFilter& filter);

Failure read(const AgentValue& value, const Path& path, std::string& text) {
  const std::string* string = value.asString();
  if (!string) return wrongMember(path, "is not a string");
  text = *string;
  return std::nullopt;
}

Failure read(const AgentValue& value, const Path& path, std::int64_t& number) {
  const std::optional<std::int64_t> integer = value.asInteger();
  if (!integer) return wrongMember(path, "is not a 64-bit integer");
  number = *integer;
  return std::nullopt;
}

template <InputEnumeration E>
Failure read(const AgentValue& value, const Path& path, E& choice) {
  const std::string* text = value.asString();
  // A value that is not a string and a string that is no known text end in the same failure.
  const std::optional<E> parsed = text ? fromText<E>(*text) : std::nullopt;
  if (!parsed) return wrongMember(path, "is not a known value");
  choice = *parsed;
  return std::nullopt;
}

/// An absent member, or one holding null, leaves the field absent.
template <class T>
Failure readOptional(const AgentValue& object, std::string_view key, const Path* parent,
                     std::optional<T>& field) {
  const AgentValue* member = object.find(key);
  if (!member || member->isNull()) return std::nullopt;
  T value{};
  // A set Failure tests true, so this branch is the error path, unlike an Outcome, which tests
  // true on success. The value is read into a local first, so a failure leaves field as it was.
  if (Failure failure = read(*member, Path{parent, key}, value)) return failure;
  field = std::move(value);
  return std::nullopt;
}

/// A member that must be present and not null.
template <class T>
Failure readRequired(const AgentValue& object, std::string_view key, const Path& parent, T& field) {
  std::optional<T> value;
  if (Failure failure = readOptional(object, key, &parent, value)) return failure;
  // Null also arrives here as absent, so a deck change with {"state":null} fails with "deck.state
  // is missing."
  if (!value) return wrongMember(Path{&parent, key}, "is missing");
  field = std::move(*value);
  return std::nullopt;
}

Failure read(const AgentValue& value, const Path& path, AgentInput::DeckName& deck) {
  if (!value.asObject()) return wrongMember(path, "is not an object");
  return readOptional(value, "name", &path, deck.name);
}

Failure read(const AgentValue& value, const Path& path, AgentInput::DeckChange& change) {
  if (!value.asObject()) return wrongMember(path, "is not an object");
  if (Failure failure = readOptional(value, "name", &path, change.name)) return failure;
  return readRequired(value, "state", path, change.state);
}

/// The one member of a choice record: `all`, or the other name.
struct Choice {
  const AgentValue* value;
  bool isAll;
};

/// The choice records hold exactly one of their two member names, whose value is an object.
Outcome<Choice> choiceOf(const AgentValue& value, const Path& path, std::string_view other) {
  if (!value.asObject()) return wrongMember(path, "is not an object");
  const AgentValue* all = value.find("all");
  const AgentValue* named = value.find(other);
  // True when both names or neither are there, so {} and {"all":{},"deck":{}} both fail. A name
  // holding null still counts as present here, unlike in readOptional().
  if ((all != nullptr) == (named != nullptr)) {
    return invalidInput("Invalid number of keys found, expected one.");
  }
  const Choice choice{all ? all : named, all != nullptr};
  if (!choice.value->asObject()) {
    return wrongMember(Path{&path, choice.isAll ? "all" : other}, "is not an object");
  }
  return choice;
}

Failure read(const AgentValue& value, const Path& path, DashboardFilter::Deck& deck) {
  auto choice = choiceOf(value, path, "deck");
  if (!choice) return choice.error();
  if (choice->isAll) {
    deck = DashboardFilter::AllDecks{};
    return std::nullopt;
  }
  AgentInput::DeckName named;
  const Path namedPath{&path, "deck"};
  // "_0" may be missing or null, which means the deck without a name.
  if (Failure failure = readOptional(*choice->value, "_0", &namedPath, named.name)) {
    return failure;
  }
  deck = std::move(named);
  return std::nullopt;
}

Failure read(const AgentValue& value, const Path& path, DashboardFilter::Event& event) {
  auto choice = choiceOf(value, path, "event");
  if (!choice) return choice.error();
  if (choice->isAll) {
    event = DashboardFilter::AllEvents{};
    return std::nullopt;
  }
  DashboardFilter::EventName named;
  // An event has no nameless form, so "_0" must be present here.
  if (Failure failure = readRequired(*choice->value, "_0", Path{&path, "event"}, named.name)) {
    return failure;
  }
  event = std::move(named);
  return std::nullopt;
}

Failure read(const AgentValue& value, const Path& path, DashboardFilter& filter) {
  if (!value.asObject()) return wrongMember(path, "is not an object");
  // Earlier parts may already be filled when a later one fails; readOptional() then drops the
  // whole local filter.
  Failure failure = readOptional(value, "deck", &path, filter.deck);
  if (!failure) failure = readOptional(value, "event", &path, filter.event);
  if (!failure) failure = readOptional(value, "period", &path, filter.period);
  return failure;
}

}  // namespace

void writeRelayText(const AgentInput& input, std::string& out) {
  ObjectWriter writer(out);
  writeFields(writer, input);
  writer.close();
}

Outcome<AgentInput> readAgentInput(const AgentValue& value) {
  if (!value.asObject()) return invalidInput("The input is not an object.");
  AgentInput input;
  Failure failure;
  forEachField(input, [&](std::string_view name, auto& field) {
    // The walk cannot be broken off, so after a failure the remaining members are skipped here.
    // The null parent makes paths start at the member's own name.
    if (!failure) failure = readOptional(value, name, nullptr, field);
  });
  if (failure) return std::move(*failure);
  return input;
}

}  // namespace pallax
