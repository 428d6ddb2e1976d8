// Calls the workbench's MCP endpoint with the MCP TypeScript SDK's client, as the bot or an
// engine does: initialize, list the tools, then call each tool given, in order. Prints one JSON
// object: the listed tool names and each call's result as the SDK returned it.
// Usage: node mcp_tool_client.cjs <node folder with node_modules> <url> <token> <calls as JSON>
//   calls: [{"name": "remember", "arguments": {"text": "..."}}, ...]
const path = require("node:path");
const { createRequire } = require("node:module");

const [nodeDir, url, token, callsJson] = process.argv.slice(2);
const sdk = createRequire(path.join(nodeDir, "package.json"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = sdk("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "vendrel-test", version: "1.0.0" });
  await client.connect(transport);
  const listed = await client.listTools();
  const results = [];
  for (const call of JSON.parse(callsJson || "[]")) {
    results.push(await client.callTool({ name: call.name, arguments: call.arguments || {} }));
  }
  await client.close();
  process.stdout.write(JSON.stringify({ tools: listed.tools.map((t) => t.name), results }) + "\n");
}

main().catch((err) => {
  process.stderr.write(`client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
