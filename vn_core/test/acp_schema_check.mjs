// Checks MCP server entries against the ACP schema's session/new request, with the validator the
// ACP TypeScript SDK's agents run on every incoming request. Reads a JSON array of entries on
// standard input; prints {"ok":true,"mcpServers":[...as parsed]} or {"ok":false,"issues":[...]}.
// Usage: node acp_schema_check.mjs <node folder with node_modules>
import path from "node:path";
import { pathToFileURL } from "node:url";

const nodeDir = process.argv[2];
const schema = await import(
  pathToFileURL(path.join(nodeDir, "node_modules/@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js")).href
);

let input = "";
for await (const chunk of process.stdin) input += chunk;
const result = schema.zNewSessionRequest.safeParse({ cwd: "/work", mcpServers: JSON.parse(input) });
process.stdout.write(
  JSON.stringify(
    result.success ? { ok: true, mcpServers: result.data.mcpServers } : { ok: false, issues: result.error.issues },
  ) + "\n",
);
