import { test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "./harness.mjs";

test("the client connects, sees who the server is and lists the 19 tools", async () => {
  const { client } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: "pallax", title: "Pallax", version: "1.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), undefined);

    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.equal(tools.length, 19);
    assert.equal(tools[0].name, "fetch_matches");
    assert.equal(tools.at(-1).name, "navigate_setup");
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, "object");
      assert.deepEqual(tool.outputSchema.anyOf, [{ required: ["data"] }, { required: ["error"] }]);
      assert.equal(tool.annotations.readOnlyHint, tool.name.startsWith("fetch_"));
      assert.equal(tool.annotations.idempotentHint, tool.name !== "navigate_step");
    }
  } finally {
    await client.close();
  }
});

test("a refused call comes back as an invalid params error", async () => {
  const { client } = await connect();
  try {
    await assert.rejects(client.callTool({ name: "Fetch_matches", arguments: {} }), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown tool: Fetch_matches/);
      return true;
    });
    await assert.rejects(client.callTool({ name: "fetch_game", arguments: { gameID: 0 } }), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /gameID is an integer of 1 or more\./);
      return true;
    });
  } finally {
    await client.close();
  }
});
