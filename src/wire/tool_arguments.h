// AgentInput: the validated arguments of one tool call, with its JSON form and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/failure.h"
#include "wire/json_value.h"

namespace pallax {

/// Every field is optional; a tool uses the subset its group declares. The record carries
/// exactly what the call gave: no default is filled in.
struct AgentInput {
  enum class ResultFilter : std::uint8_t { all, won, lost };
  enum class Entity : std::uint8_t { match, game, turn };
  enum class Direction : std::uint8_t { first, previous, next, last };
  enum class Visibility : std::uint8_t { shown, hidden };
  enum class Fold : std::uint8_t { open, closed };
  enum class Inspector : std::uint8_t { closed };
  enum class Screen : std::uint8_t { dashboard, deck };
  enum class Period : std::uint8_t { all, today, last7Days, last30Days };
  enum class AutoplayState : std::uint8_t { playing, paused };
  enum class Speed : std::uint8_t { slow, normal, fast };

  /// A deck by name; no name stands for the deck of the matches that have no deck name.
  struct DeckName {
    std::optional<std::string> name;
    friend bool operator==(const DeckName&, const DeckName&) = default;
  };

  struct DeckChange {
    std::optional<std::string> name;
    Fold state = Fold::open;
    friend bool operator==(const DeckChange&, const DeckChange&) = default;
  };

  struct DashboardFilter {
    struct AllDecks {
      friend bool operator==(const AllDecks&, const AllDecks&) = default;
    };
    struct AllEvents {
      friend bool operator==(const AllEvents&, const AllEvents&) = default;
    };
    struct EventName {
      std::string name;
      friend bool operator==(const EventName&, const EventName&) = default;
    };
    /// `all` (clears the deck part), or one deck.
    using Deck = std::variant<AllDecks, DeckName>;
    /// `all` (clears the event part), or one event.
    using Event = std::variant<AllEvents, EventName>;

    std::optional<Deck> deck;
    std::optional<Event> event;
    std::optional<Period> period;
    friend bool operator==(const DashboardFilter&, const DashboardFilter&) = default;
  };

  std::optional<std::string> query;
  std::optional<ResultFilter> result;
  std::optional<std::string> ending;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> limit;
  std::optional<std::string> matchID;
  std::optional<std::int64_t> gameID;
  std::optional<std::int64_t> turnID;
  std::optional<std::int64_t> instanceID;
  std::optional<std::int64_t> grpID;
  std::optional<Entity> entity;
  std::optional<Direction> direction;
  std::optional<Visibility> historySidebar;
  std::optional<Visibility> turnList;
  std::optional<DeckChange> deck;
  std::optional<Inspector> cardInspector;
  std::optional<Screen> screen;
  std::optional<DashboardFilter> dashboardFilter;
  std::optional<DeckName> shownDeck;
  std::optional<AutoplayState> autoplay;
  std::optional<Speed> autoplaySpeed;

  friend bool operator==(const AgentInput&, const AgentInput&) = default;
};

/// One member of AgentInput: its name, in the JSON form and in a tool's arguments alike, and
/// its place in the record.
template <class T>
struct InputMember {
  std::string_view name;
  std::optional<T> AgentInput::*place;
};
template <class T>
InputMember(std::string_view, std::optional<T> AgentInput::*) -> InputMember<T>;

/// Every member of AgentInput, in declaration order: the one list of its names, which the JSON
/// form, its reader and the tools' argument fields all follow.
inline constexpr std::tuple kInputMembers{
    InputMember{"query", &AgentInput::query},
    InputMember{"result", &AgentInput::result},
    InputMember{"ending", &AgentInput::ending},
    InputMember{"cursor", &AgentInput::cursor},
    InputMember{"limit", &AgentInput::limit},
    InputMember{"matchID", &AgentInput::matchID},
    InputMember{"gameID", &AgentInput::gameID},
    InputMember{"turnID", &AgentInput::turnID},
    InputMember{"instanceID", &AgentInput::instanceID},
    InputMember{"grpID", &AgentInput::grpID},
    InputMember{"entity", &AgentInput::entity},
    InputMember{"direction", &AgentInput::direction},
    InputMember{"historySidebar", &AgentInput::historySidebar},
    InputMember{"turnList", &AgentInput::turnList},
    InputMember{"deck", &AgentInput::deck},
    InputMember{"cardInspector", &AgentInput::cardInspector},
    InputMember{"screen", &AgentInput::screen},
    InputMember{"dashboardFilter", &AgentInput::dashboardFilter},
    InputMember{"shownDeck", &AgentInput::shownDeck},
    InputMember{"autoplay", &AgentInput::autoplay},
    InputMember{"autoplaySpeed", &AgentInput::autoplaySpeed},
};

/// The name of the AgentInput member at `place`, found while compiling: a place that
/// kInputMembers lacks does not compile.
template <auto place>
consteval std::string_view nameOf() {
  std::string_view name;
  std::apply(
      [&name](const auto&... members) {
        auto match = [&name](const auto& member) {
          if constexpr (std::is_same_v<decltype(member.place), decltype(place)>) {
            if (member.place == place) name = member.name;
          }
        };
        (match(members), ...);
      },
      kInputMembers);
  if (name.empty()) throw "not a member of kInputMembers";
  return name;
}

/// Appends the JSON form as a relay line holds it: one member per present field, in the order
/// of kInputMembers (`{}` when none is present), written as writeJSON() writes a value in
/// kRelayStyle, without building the value.
void writeRelayText(const AgentInput& input, std::string& out);

/// Reads the JSON form back. Null counts as absent and unknown members are ignored; any
/// other wrong member fails the whole read (code "invalid_input").
Outcome<AgentInput> readAgentInput(const AgentValue& value);

/// The wire texts of the values of an enumeration of AgentInput, indexed by the value and
/// spelled exactly as on the wire; defined for those enumerations alone.
template <class E>
struct WireTexts;

template <>
struct WireTexts<AgentInput::ResultFilter> {
  static constexpr std::string_view texts[] = {"all", "won", "lost"};
};
template <>
struct WireTexts<AgentInput::Entity> {
  static constexpr std::string_view texts[] = {"match", "game", "turn"};
};
template <>
struct WireTexts<AgentInput::Direction> {
  static constexpr std::string_view texts[] = {"first", "previous", "next", "last"};
};
template <>
struct WireTexts<AgentInput::Visibility> {
  static constexpr std::string_view texts[] = {"shown", "hidden"};
};
template <>
struct WireTexts<AgentInput::Fold> {
  static constexpr std::string_view texts[] = {"open", "closed"};
};
template <>
struct WireTexts<AgentInput::Inspector> {
  static constexpr std::string_view texts[] = {"closed"};
};
template <>
struct WireTexts<AgentInput::Screen> {
  static constexpr std::string_view texts[] = {"dashboard", "deck"};
};
template <>
struct WireTexts<AgentInput::Period> {
  static constexpr std::string_view texts[] = {"all", "today", "last7Days", "last30Days"};
};
template <>
struct WireTexts<AgentInput::AutoplayState> {
  static constexpr std::string_view texts[] = {"playing", "paused"};
};
template <>
struct WireTexts<AgentInput::Speed> {
  static constexpr std::string_view texts[] = {"slow", "normal", "fast"};
};

/// One of the enumerations of AgentInput, which alone have wire texts.
template <class E>
concept InputEnumeration = requires {
  WireTexts<E>::texts;
};

/// The wire texts of every value of one of the enumerations above, in declaration order.
template <InputEnumeration E>
constexpr std::span<const std::string_view> textsOf() {
  return WireTexts<E>::texts;
}

/// The wire text of one value of the enumerations above.
template <InputEnumeration E>
constexpr std::string_view textOf(E value) {
  return textsOf<E>()[static_cast<std::size_t>(value)];
}

/// The value whose wire text equals `text` exactly (case-sensitive), or none.
template <InputEnumeration E>
std::optional<E> fromText(std::string_view text) {
  const std::span<const std::string_view> texts = textsOf<E>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace pallax
