// A short, readable tour of the command with the official MCP client (v2, in auto mode): the
// revision it chooses, the tools, and a walk through the stand-in application's sample history.
import { connectModern, command } from "./harness.mjs";

const bold = (text) => (process.stdout.isTTY ? `\x1b[1m${text}\x1b[0m` : text);
const heading = (text) => console.log(`\n${bold(text)}`);

/** Prints rows of objects as an aligned table of the given columns. */
function table(rows, columns) {
  const cells = rows.map((row) => columns.map((c) => String(row[c] ?? "")));
  const widths = columns.map((c, i) => Math.max(c.length, ...cells.map((r) => r[i].length)));
  const line = (values) => values.map((v, i) => v.padEnd(widths[i])).join("  ").trimEnd();
  console.log(line(columns));
  console.log(line(widths.map((w) => "-".repeat(w))));
  for (const row of cells) console.log(line(row));
}

/** Shows the progress that a call reports while the command waits for the application. */
const onprogress = ({ message }) => console.log(`progress  ${message}`);

const data = async (name, args = {}) => {
  const result = await client.callTool({ name, arguments: args }, { onprogress });
  if (result.isError) throw new Error(`${name}: ${result.structuredContent.error.message}`);
  return result.structuredContent;
};

const { client } = await connectModern({ mode: "auto", name: "pallax-tour", title: "Pallax tour" });
try {
  heading("Connection");
  // The client probes with server/discover, and falls back to the initialize handshake only
  // when the answer does not come from a server of the current revision.
  const discovered = client.getDiscoverResult();
  const server = discovered
    ? discovered._meta["io.modelcontextprotocol/serverInfo"]
    : client.getServerVersion();
  const how = discovered ? "chosen by server/discover" : "by the initialize handshake";
  console.log(`command   ${command}`);
  console.log(`protocol  ${client.getNegotiatedProtocolVersion()} (${how})`);
  console.log(`server    ${server.name} "${server.title}" version ${server.version}`);
  console.log(`offers    ${Object.keys(client.getServerCapabilities()).join(", ")}`);

  heading("Tools");
  const { tools } = await client.listTools();
  table(
    tools.map((t) => ({
      tool: t.name,
      kind: t.annotations.readOnlyHint ? "reads" : "moves the window",
      arguments: Object.keys(t.inputSchema.properties).join(", ") || "-",
    })),
    ["tool", "kind", "arguments"],
  );

  heading("fetch_matches {limit: 6}   (the first call opens the stand-in application)");
  const { matches } = (await data("fetch_matches", { limit: 6 })).data;
  table(
    matches.map((m) => ({
      date: m.startedAt.slice(0, 10),
      event: m.event,
      deck: m.deck?.name ?? "(no name)",
      opponent: m.opponent,
      result: m.result,
      games: `${m.games.won}-${m.games.lost}`,
      ending: m.ending,
    })),
    ["date", "event", "deck", "opponent", "result", "games", "ending"],
  );

  const chosen = matches.find((m) => m.games.played > 1) ?? matches[0];
  heading(`fetch_match {matchID: "${chosen.matchID}"}`);
  const match = (await data("fetch_match", { matchID: chosen.matchID })).data;
  console.log(`${match.deck?.name ?? "A deck with no name"} against ${chosen.opponent}, best of ${match.bestOf}: ${chosen.result}`);
  table(match.games, ["gameID", "result", "ending"].filter((c) => c in match.games[0]));

  heading(`fetch_game {matchID, gameID: 1, limit: 5}`);
  const game = (await data("fetch_game", { matchID: chosen.matchID, gameID: 1, limit: 5 })).data;
  table(
    game.turns.map((t) => ({
      turn: t.turnID,
      active: t.active,
      life: `${t.life.local}-${t.life.opponent}`,
      events: t.events.join(" "),
    })),
    ["turn", "active", "life", "events"],
  );
  if (game.nextCursor) console.log(`... ${game.total} turns in all; the next page has cursor ${game.nextCursor}`);

  const turnID = game.turns.at(-1).turnID;
  heading(`fetch_turn {matchID, gameID: 1, turnID: ${turnID}}`);
  const turn = (await data("fetch_turn", { matchID: chosen.matchID, gameID: 1, turnID })).data;
  table(
    turn.board.map((c) => ({ card: c.name, controller: c.controller, tapped: c.tapped ? "tapped" : "" })),
    ["card", "controller", "tapped"],
  );

  heading(`fetch_cards {query: "fire"}`);
  const { cards } = (await data("fetch_cards", { query: "fire" })).data;
  table(
    cards.map((c) => ({ card: c.name, grpID: c.grpID, cost: c.manaCost, type: c.type, printings: c.printingCount })),
    ["card", "grpID", "cost", "type", "printings"],
  );

  heading(`navigate_turn {matchID, gameID: 1, turnID: ${turnID}}, then fetch_state`);
  const moved = await data("navigate_turn", { matchID: chosen.matchID, gameID: 1, turnID });
  console.log(`changed   ${moved.navigation.changed.join(", ")}`);
  await data("navigate_view", { autoplay: "playing", autoplaySpeed: "fast" });
  const state = (await data("fetch_state")).data;
  console.log(`screen    ${state.screen}`);
  console.log(`shows     match ${state.selection.matchID}, game ${state.selection.gameID}, turn ${state.selection.turnID}`);
  console.log(`autoplay  ${state.autoplay.state} at ${state.autoplay.speed} speed`);
  console.log(`sidebar   ${state.historySidebar}`);

  heading("fetch_setup");
  const setup = (await data("fetch_setup")).data;
  console.log(setup.examples.json);
  console.log(`\nThe stand-in keeps running for ten minutes without a connection; stop it with:`);
  console.log(`pkill -f '${setup.commandPath.replace("/Contents/Helpers/pallax-mcp", "/Contents/MacOS/Pallax")}'`);
} finally {
  await client.close();
}
