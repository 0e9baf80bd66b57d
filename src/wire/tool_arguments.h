// AgentInput: the validated arguments of one tool call, with its JSON form and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

/// The JSON form: one member per present field; `{}` when none is present.
AgentValue toValue(const AgentInput& input);
/// Appends the JSON form as a relay line holds it: the text of writeJSON(toValue(input),
/// kRelayStyle), written without building the value.
void writeRelayText(const AgentInput& input, std::string& out);

/// Reads the JSON form back. Null counts as absent and unknown members are ignored; any
/// other wrong member fails the whole read (code "invalid_input").
Outcome<AgentInput> readAgentInput(const AgentValue& value);

/// The wire text of each enumeration value, spelled exactly as on the wire.
std::string_view textOf(AgentInput::ResultFilter value);
std::string_view textOf(AgentInput::Entity value);
std::string_view textOf(AgentInput::Direction value);
std::string_view textOf(AgentInput::Visibility value);
std::string_view textOf(AgentInput::Fold value);
std::string_view textOf(AgentInput::Inspector value);
std::string_view textOf(AgentInput::Screen value);
std::string_view textOf(AgentInput::Period value);
std::string_view textOf(AgentInput::AutoplayState value);
std::string_view textOf(AgentInput::Speed value);

/// The wire texts of every value of one of the enumerations above, in declaration order.
template <class E>
std::span<const std::string_view> textsOf();

/// The value whose wire text equals `text` exactly (case-sensitive), or none.
template <class E>
std::optional<E> fromText(std::string_view text) {
  const std::span<const std::string_view> texts = textsOf<E>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace pallax
