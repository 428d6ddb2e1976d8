#!/usr/bin/env node
// A scripted ACP agent for the engine host's integration tests, built on the ACP TypeScript SDK
// (installed in tests/node). It speaks ACP on standard input and output like a real engine.
//
// session/new answers with modes, a "model" configuration option and a model list; the variable
// TEST_AGENT_SESSION (a JSON object) replaces that answer. With TEST_AGENT_INITIALIZE=hang the agent
// takes `initialize` and never answers it.
//
// A prompt's first text block is a JSON array of steps, run in order:
//   {"update": {...}}                 send a session/update with this update
//   {"request": METHOD, "params": {}} send a request to the client (sessionId filled in) and
//                                     report its answer as a message chunk: {"result": ...} or
//                                     {"error": {"code", "message"}}
//   {"report": true}                  report the requests the agent received so far (method and
//                                     params) as a message chunk: {"received": [...]}
//   {"env": NAME}                     report the variable as a message chunk: {"env": value|null}
//   {"cwd": true}                     report the working folder as a message chunk: {"cwd": path}
//   {"raw": TEXT}                     write TEXT and "\n" to standard output as it is
//   {"spawn": true}                   start a child process that ignores SIGTERM and report its
//                                     pid as a message chunk: {"pid": N}
//   {"daemon": FILE}                  start a child in a session of its own (as a file watcher that
//                                     a hook starts makes itself) that writes its pid to FILE
//   {"run": COMMAND}                  report an execute tool call in progress and run COMMAND with
//                                     bash in a session of its own (as a shell tool does); report
//                                     the pids as a message chunk: {"command": N, "engine": M}
//   {"ignoreTerm": true}              ignore SIGTERM from now on
//   {"stream": {"chunks": N, "rate": R, "pad": P}}
//                                     send N message chunks ("chunk 1 ", ...) at R a second, each
//                                     followed by P dots (none without "pad")
//   {"hang": true}                    never answer this prompt
//   {"sleep": MS}                     wait MS milliseconds
//   {"exit": CODE}                    exit at once with CODE
//   {"stop": REASON}                  answer the prompt with this stop reason (default end_turn)
// The script may follow a slash command and a blank ("/autopilot [...]").

import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";

const require = createRequire(new URL("../../tests/node/package.json", import.meta.url));
const acp = await import(require.resolve("@agentclientprotocol/sdk/unstable"));

const received = [];
let sessionCounter = 0;

function defaultSession(id) {
  return {
    sessionId: id,
    modes: {
      currentModeId: "ask",
      availableModes: [
        { id: "ask", name: "Ask" },
        { id: "default", name: "Default" },
        { id: "plan", name: "Plan" },
      ],
    },
    configOptions: [
      {
        id: "model",
        name: "Model",
        type: "select",
        currentValue: "opus",
        options: [
          { value: "opus", name: "Opus", description: "The big one" },
          { value: "sonnet", name: "Sonnet", description: "The everyday one" },
        ],
      },
    ],
    models: {
      currentModelId: "opus-list",
      availableModels: [
        { modelId: "opus-list", name: "Opus (list)" },
        { modelId: "gpt-5-codex", name: "Codex" },
      ],
    },
  };
}

function record(cx) {
  received.push({ method: cx.method, params: cx.params });
}

async function chunk(client, sessionId, value) {
  await client.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: JSON.stringify(value) } },
  });
}

async function runSteps(cx) {
  const sessionId = cx.params.sessionId;
  const first = cx.params.prompt.find((b) => b.type === "text");
  // The workbench appends its own notes (the advisor, a shared worktree) after a blank line:
  // the script is what comes before them.
  const text = first?.text ?? "[]";
  const notes = text.indexOf("\n\n[vendrel]");
  let script = notes >= 0 ? text.slice(0, notes) : text;
  // A slash command before the script (as in "/autopilot [...]") is skipped.
  const command = script.match(/^\/\S+\s+/);
  if (command) script = script.slice(command[0].length);
  const steps = JSON.parse(script);
  let stopReason = "end_turn";
  for (const step of steps) {
    if (step.update) {
      await cx.client.notify("session/update", { sessionId, update: step.update });
    } else if (step.request) {
      try {
        const result = await cx.client.request(step.request, { sessionId, ...(step.params ?? {}) });
        await chunk(cx.client, sessionId, { result: result ?? null });
      } catch (e) {
        await chunk(cx.client, sessionId, { error: { code: e.code, message: e.message } });
      }
    } else if (step.report) {
      await chunk(cx.client, sessionId, { received });
    } else if (step.env) {
      await chunk(cx.client, sessionId, { env: process.env[step.env] ?? null });
    } else if (step.cwd) {
      await chunk(cx.client, sessionId, { cwd: process.cwd() });
    } else if (step.raw !== undefined) {
      await new Promise((resolve) => process.stdout.write(step.raw + "\n", resolve));
    } else if (step.spawn) {
      const child = spawn(
        process.execPath,
        ["-e", "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000);"],
        { stdio: "ignore" },
      );
      await chunk(cx.client, sessionId, { pid: child.pid });
    } else if (step.run) {
      // A shell tool: an execute call in progress whose command runs in a session of its own, as
      // coding agents start their shell commands; the pids as a chunk {"command", "engine"}.
      await cx.client.notify("session/update", {
        sessionId,
        update: {
          sessionUpdate: "tool_call",
          toolCallId: `run-${received.length}`,
          title: step.run,
          kind: "execute",
          status: "in_progress",
          rawInput: { command: step.run },
        },
      });
      const child = spawn("bash", ["-c", step.run], { stdio: "ignore", detached: true });
      await chunk(cx.client, sessionId, { command: child.pid, engine: process.pid });
    } else if (step.daemon) {
      const child = spawn(
        process.execPath,
        ["-e", "require('fs').writeFileSync(process.argv[1], String(process.pid)); setInterval(() => {}, 1000);", step.daemon],
        { stdio: "ignore", detached: true },
      );
      child.unref();
      await chunk(cx.client, sessionId, { daemon: child.pid });
    } else if (step.ignoreTerm) {
      process.on("SIGTERM", () => {});
    } else if (step.stream) {
      const { chunks = 0, rate = 50, pad = 0 } = step.stream;
      const start = Date.now();
      for (let i = 1; i <= chunks; ++i) {
        // Paced against the start, so that the time the notifications take does not add up.
        const due = start + (i * 1000) / rate;
        await new Promise((resolve) => setTimeout(resolve, Math.max(0, due - Date.now())));
        await cx.client.notify("session/update", {
          sessionId,
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: `chunk ${i} ` + ".".repeat(pad) } },
        });
      }
    } else if (step.hang) {
      await new Promise(() => {});
    } else if (step.sleep !== undefined) {
      await new Promise((resolve) => setTimeout(resolve, step.sleep));
    } else if (step.exit !== undefined) {
      process.exit(step.exit);
    } else if (step.stop) {
      stopReason = step.stop;
    }
  }
  return { stopReason };
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
acp
  .agent({ name: "vendrel-test-agent" })
  .onRequest("initialize", (cx) => {
    record(cx);
    if (process.env.TEST_AGENT_INITIALIZE === "hang") return new Promise(() => {});
    return { protocolVersion: 1, agentCapabilities: { loadSession: false }, agentInfo: { name: "test-agent", version: "1" } };
  })
  .onRequest("session/new", (cx) => {
    record(cx);
    sessionCounter += 1;
    const id = `session-${sessionCounter}`;
    if (process.env.TEST_AGENT_SESSION) return { sessionId: id, ...JSON.parse(process.env.TEST_AGENT_SESSION) };
    return defaultSession(id);
  })
  .onRequest("session/set_mode", (cx) => {
    record(cx);
    return {};
  })
  .onRequest("session/set_config_option", (cx) => {
    record(cx);
    return { configOptions: defaultSession("").configOptions };
  })
  .onRequest("session/set_model", (params) => params, (cx) => {
    record(cx);
    return {};
  })
  .onRequest("session/prompt", (cx) => {
    record(cx);
    return runSteps(cx);
  })
  .connect(stream);
