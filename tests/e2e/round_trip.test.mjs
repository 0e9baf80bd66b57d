// What the answers show goes back as it is: a deck, a match, a game, a turn and a card read
// from one answer are taken, unchanged, by the arguments of the tools that take them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { answer, connect, copyBundle } from "./harness.mjs";

let bundle, client;
/** The "data" of a call that must succeed. */
const data = async (name, args) => (await answer(client, name, args)).data;

before(async () => {
  bundle = copyBundle();
  ({ client } = await connect({ commandPath: bundle.command }));
  await client.listTools();
});
after(async () => {
  await client?.close();
  bundle?.remove();
});

test("a deck, the dashboard's filter and its tab go back as the answers show them", async () => {
  const window = await data("fetch_view", { screen: "deck" });
  const decks = window.dashboard.filterChoices.decks;
  assert.ok(decks.some((deck) => deck.name === null), JSON.stringify(decks));
  // The matches and the history list name the decks as the filter's choices do.
  const choice = (deck) => decks.find((d) => d.name === deck.name);
  for (const row of (await data("fetch_matches", {})).matches) {
    assert.deepEqual(choice(row.deck), row.deck);
    assert.equal((await data("fetch_match", { matchID: row.matchID })).deck.name, row.deck.name);
  }
  for (const listed of window.decks) assert.ok(choice(listed), JSON.stringify(listed));

  for (const deck of decks) {
    const shown = (await data("fetch_view", { shownDeck: deck })).dashboard;
    assert.deepEqual(shown.filter.deck, deck);
    assert.deepEqual(shown.deckPage.deck, deck);
    // The filter as it shows goes back whole, and stays the same.
    const filter = (await data("fetch_view", { dashboardFilter: { deck } })).dashboard.filter;
    assert.deepEqual(filter.deck, deck);
    const again = await data("fetch_view", { dashboardFilter: filter });
    assert.deepEqual(again.dashboard.filter, filter);

    const folded = (await data("navigate_view", { deck: { ...deck, state: "closed" } })).decks;
    const closed = folded.filter((d) => d.state === "closed").map((d) => d.name);
    assert.deepEqual(closed, [deck.name]);
    await data("navigate_view", { deck: { ...deck, state: "open" } });
  }

  // On either tab, the tab and the filter go back as the screen and the filter, and change
  // nothing.
  await data("navigate_view", { shownDeck: { name: null } });
  for (const screen of ["deck", "dashboard"]) {
    await data("navigate_view", { screen });
    const state = await data("fetch_state", {});
    const { tab, filter } = state.dashboard;
    assert.deepEqual(await data("fetch_view", { screen: tab, dashboardFilter: filter }), state);
  }
});

test("every match, game and turn, and the cards of a turn, are taken by the tools", async () => {
  const { matches, filters } = await data("fetch_matches", {});
  assert.deepEqual((await data("fetch_matches", filters)).matches, matches);
  // Every match, and every game and turn of it, by the IDs that the answer before gave.
  for (const row of matches) {
    const { matchID } = row;
    const chosen = await data("fetch_matches", { result: row.result, ending: row.ending });
    assert.ok(chosen.matches.some((m) => m.matchID === matchID), matchID);
    const match = await data("fetch_match", { matchID });
    assert.equal(match.games.length, row.games.played);
    for (const { gameID, lastTurnID } of match.games) {
      const game = await data("fetch_game", { matchID, gameID });
      assert.equal(game.turns.at(-1).turnID, lastTurnID);
      for (const { turnID } of game.turns) {
        assert.equal((await data("fetch_turn", { matchID, gameID, turnID })).turnID, turnID);
      }
    }
  }

  // Every card of one turn, by its place in the turn and by its grpID alone.
  const { matchID } = matches.find((m) => m.games.played > 1);
  const { gameID, lastTurnID: turnID } = (await data("fetch_match", { matchID })).games[1];
  const turn = await data("navigate_turn", { matchID, gameID, turnID });
  const objects = [...turn.board, ...turn.hand];
  assert.ok(objects.length > 0);
  const acted = [...turn.plays, ...turn.attacks].filter((a) => a.instanceID !== undefined);
  for (const { instanceID, grpID, name } of [...objects, ...acted]) {
    const card = await data("fetch_card", { matchID, gameID, turnID, instanceID });
    assert.equal(card.name, name);
    assert.equal((await data("fetch_card", { grpID })).name, name);
    for (const printing of card.printings) {
      assert.equal((await data("fetch_card", { grpID: printing })).grpID, card.grpID);
    }
    for (const event of card.events) {
      const named = await data("fetch_turn", { matchID, gameID, turnID: event.turnID });
      assert.equal(named.turnID, event.turnID);
    }
  }
  for (const { grpID, name } of turn.cardText) {
    assert.equal((await data("fetch_card", { grpID })).name, name);
  }

  // The window's selection is a turn's address as the turn tools take it, and its inspector
  // names the card as fetch_card takes it.
  const { instanceID } = objects[0];
  await data("navigate_card", { matchID, gameID, turnID, instanceID });
  const state = await data("fetch_state", {});
  assert.equal((await data("fetch_turn", state.selection)).turnID, turnID);
  for (const id of state.turnIDs) {
    assert.equal((await data("fetch_turn", { ...state.selection, turnID: id })).turnID, id);
  }
  const { state: open, grpID, name, ...place } = state.cardInspector;
  assert.equal(open, "open");
  assert.equal((await data("fetch_card", place)).name, name);
  assert.equal((await data("fetch_card", { grpID })).name, name);

  // A step starts from the place an answer gave, and lands on one that the tools take.
  const from = { entity: "turn", direction: "previous", ...state.selection };
  const step = await data("fetch_step", from);
  assert.equal(step.step.moved, true);
  const { matchID: m, gameID: g, turnID: t } = step;
  assert.equal((await data("fetch_turn", { matchID: m, gameID: g, turnID: t })).turnID, t);
});
