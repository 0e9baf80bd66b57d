// A short, readable tour of the command with the official MCP client: the handshake, the
// tools, and a walk through the stand-in application's sample history.
import { connect, command } from "./harness.mjs";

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

const { client } = await connect({ name: "pallax-tour", title: "Pallax tour" });
try {
  heading("Handshake");
  const server = client.getServerVersion();
  console.log(`command   ${command}`);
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
} finally {
  await client.close();
}
