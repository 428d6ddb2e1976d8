// Talks to an MCP endpoint with the MCP TypeScript SDK's own client, the way claude does:
// initialize, list the tools, call "echo" and "fail". Prints one JSON object with what it saw.
// Usage: node mcp_sdk_client.cjs <node folder with node_modules> <url> <token>
const path = require("node:path");
const { createRequire } = require("node:module");

const [nodeDir, url, token] = process.argv.slice(2);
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
  const echo = await client.callTool({ name: "echo", arguments: { text: "héllo", n: [1, 2] } });
  const failed = await client.callTool({ name: "fail", arguments: {} });
  await client.ping();
  const out = {
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    tools: listed.tools.map((t) => t.name),
    echo,
    failed,
  };
  await client.close();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((err) => {
  process.stderr.write(`client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
