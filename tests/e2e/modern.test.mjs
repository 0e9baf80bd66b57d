// The v2 client of revision 2026-07-28 against the built command: it discovers the server,
// sends every request with the revision's _meta, and gets what a handshake client gets.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { answer, connect, connectModern, copyBundle, revision } from "./harness.mjs";

const serverInfo = { name: "pallax", title: "Pallax", version: "1.0" };

let bundle;
before(() => {
  bundle = copyBundle();
});
after(() => bundle?.remove());

/** What a call gives a client: its result, or the code and data of its error. */
async function outcome(client, name, args) {
  try {
    const result = await client.callTool({ name, arguments: args });
    return { isError: result.isError, content: result.content, data: result.structuredContent };
  } catch (error) {
    return { code: error.code, data: error.data };
  }
}

test("pinned, the client discovers the server and lists the tools of the handshake", async () => {
  const { client } = await connectModern({ commandPath: bundle.command });
  const { client: legacy } = await connect({ commandPath: bundle.command });
  try {
    assert.equal(client.getProtocolEra(), "modern");
    assert.equal(client.getNegotiatedProtocolVersion(), revision);
    assert.deepEqual(client.getDiscoverResult(), {
      resultType: "complete",
      supportedVersions: [revision],
      capabilities: { tools: {} },
      _meta: { "io.modelcontextprotocol/serverInfo": serverInfo },
      ttlMs: 86400000,
      cacheScope: "public",
    });
    assert.deepEqual(client.getServerVersion(), serverInfo);

    const listed = await client.listTools();
    assert.deepEqual(listed._meta, { "io.modelcontextprotocol/serverInfo": serverInfo });
    assert.equal(listed.tools.length, 19);
    assert.deepEqual(listed.tools, (await legacy.listTools()).tools);
  } finally {
    await Promise.all([client.close(), legacy.close()]);
  }
});

test("progress while the first call opens Pallax; calls answer as by the handshake", async () => {
  const fresh = copyBundle();
  const { client } = await connectModern({ commandPath: fresh.command });
  const { client: legacy } = await connect({ commandPath: fresh.command });
  try {
    // The client drops progress that comes after the result, so what it saw came before.
    const progress = [];
    const onprogress = (notification) => progress.push(notification);
    const first = await answer(client, "fetch_matches", { limit: 2 }, { onprogress });
    assert.ok(progress.length > 0, "no progress while Pallax opened");
    for (const [i, { progress: count, message }] of progress.entries()) {
      assert.match(message, /^(Opening Pallax|Waiting for Pallax to answer)…$/);
      if (i > 0) assert.ok(count > progress[i - 1].progress, JSON.stringify(progress));
    }
    assert.deepEqual(first, await answer(legacy, "fetch_matches", { limit: 2 }));

    // A result, an error result of the application, and refused calls, the same in both eras.
    const calls = [
      ["fetch_cards", { query: "giant", limit: 3 }],
      ["fetch_match", { matchID: "no-such-match" }],
      ["Fetch_matches", {}],
      ["fetch_game", { gameID: 0 }],
    ];
    const got = [];
    for (const [name, args] of calls) {
      const modern = await outcome(client, name, args);
      assert.deepEqual(modern, await outcome(legacy, name, args), name);
      got.push(modern);
    }
    assert.equal(got[0].isError, false);
    assert.equal(got[1].isError, true);
    assert.equal(got[1].data.error.code, "unknown_match");
    const refused = (detail) => ({ code: -32602, data: { detail } });
    assert.deepEqual(got[2], refused("Unknown tool: Fetch_matches"));
    assert.deepEqual(got[3], refused("gameID is an integer of 1 or more."));
  } finally {
    await Promise.all([client.close(), legacy.close()]);
    fresh.remove();
  }
});

test("in auto mode the client chooses the revision, not the handshake; calls work", async () => {
  const { client } = await connectModern({ commandPath: bundle.command, mode: "auto" });
  try {
    assert.equal(client.getProtocolEra(), "modern");
    assert.equal(client.getNegotiatedProtocolVersion(), revision);
    assert.deepEqual(client.getDiscoverResult().supportedVersions, [revision]);
    const setup = await answer(client, "fetch_setup", {});
    assert.equal(setup.data.commandPath, bundle.command);
  } finally {
    await client.close();
  }
});
