// All 19 tools through the command, against the stand-in application that it opens itself.
// The client checks every structured result against the tool's output schema.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { answer, connect, copyBundle } from "./harness.mjs";

let bundle, client;
const call = async (name, args) => client.callTool({ name, arguments: args });
const data = (name, args) => answer(client, name, args);

before(async () => {
  bundle = copyBundle();
  ({ client } = await connect({ commandPath: bundle.command }));
  await client.listTools(); // the client learns the output schemas it checks results against
});
after(async () => {
  await client?.close();
  bundle?.remove();
});

test("every tool answers with a result of its output schema", async () => {
  const { data: page } = await data("fetch_matches", { limit: 2 });
  const matchID = page.matches[0].matchID;
  const turnID = (await data("fetch_game", { matchID, gameID: 1 })).data.turns[0].turnID;
  const grpID = (await data("fetch_cards", { query: "giant" })).data.cards[0].grpID;
  const instanceID = (await data("fetch_turn", { matchID, gameID: 1, turnID })).data.board[0]
    .instanceID;
  const calls = [
    ["fetch_matches", {}],
    ["navigate_matches", { query: "" }],
    ["fetch_match", { matchID }],
    ["navigate_match", { matchID }],
    ["fetch_game", { matchID, gameID: 1, limit: 3 }],
    ["navigate_game", { matchID, gameID: 1 }],
    ["fetch_turn", { matchID, gameID: 1, turnID }],
    ["navigate_turn", { matchID, gameID: 1, turnID }],
    ["fetch_card", { grpID }],
    ["navigate_card", { matchID, gameID: 1, turnID, instanceID }],
    ["fetch_cards", { query: "a", limit: 5 }],
    ["fetch_step", { entity: "turn", direction: "next" }],
    ["navigate_step", { entity: "match", direction: "last" }],
    ["fetch_state", {}],
    ["navigate_state", {}],
    ["fetch_view", { screen: "deck" }],
    ["navigate_view", { autoplaySpeed: "fast" }],
    ["fetch_setup", undefined],
    ["navigate_setup", {}],
  ];
  assert.equal(calls.length, 19);
  for (const [name, args] of calls) {
    const result = await data(name, args);
    assert.equal(result.navigation !== undefined, name.startsWith("navigate_"), name);
  }
});

test("the sample history reads as a coherent whole", async () => {
  const all = (await data("fetch_matches", {})).data;
  assert.equal(all.matches.length, 12);
  assert.equal(all.nextCursor, undefined);

  // Pages of five walk the same twelve matches, and a cursor is tied to its arguments.
  const seen = [];
  let cursor;
  do {
    const page = (await data("fetch_matches", { limit: 5, ...(cursor && { cursor }) })).data;
    seen.push(...page.matches.map((m) => m.matchID));
    cursor = page.nextCursor;
  } while (cursor);
  assert.deepEqual(seen, all.matches.map((m) => m.matchID));
  const second = (await data("fetch_matches", { limit: 5 })).data.nextCursor;
  const wrong = await call("fetch_matches", { limit: 5, result: "won", cursor: second });
  assert.equal(wrong.isError, true);
  assert.equal(wrong.structuredContent.error.code, "invalid_cursor");

  const won = (await data("fetch_matches", { result: "won" })).data.matches;
  assert.ok(won.length > 0 && won.every((m) => m.result === "won"));

  const unknown = await call("fetch_match", { matchID: "no-such-match" });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.structuredContent.error.code, "unknown_match");

  const setup = (await data("fetch_setup", {})).data;
  assert.equal(setup.commandPath, bundle.command);
  assert.match(setup.examples.toml, /^\[mcp_servers\.pallax\]/);
});

test("a navigation shows in the window's state", async () => {
  const { matches } = (await data("fetch_matches", { limit: 3 })).data;
  const { matchID } = matches[2];
  const shown = await data("navigate_turn", { matchID, gameID: 1, turnID: 2 });
  assert.ok(shown.navigation.changed.includes("selection"));
  const state = (await data("fetch_state", {})).data;
  assert.deepEqual(state.selection, { matchID, gameID: 1, turnID: 2 });

  await data("navigate_view", { historySidebar: "hidden" });
  assert.equal((await data("fetch_state", {})).data.historySidebar, "hidden");
  // A preview changes nothing.
  assert.equal((await data("fetch_view", { historySidebar: "shown" })).data.historySidebar, "shown");
  assert.equal((await data("fetch_state", {})).data.historySidebar, "hidden");
});
