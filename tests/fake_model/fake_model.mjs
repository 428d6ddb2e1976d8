#!/usr/bin/env node
// A scripted stand-in for the Anthropic Messages API on loopback, for tests that run the real
// `claude` (or anything else that speaks the Messages API) offline.
//
//   node fake_model.mjs [--script FILE] [--log FILE] [--port N]
//
// On start it prints one line, "listening http://127.0.0.1:PORT", then serves until killed.
// Point the client at it with ANTHROPIC_BASE_URL=http://127.0.0.1:PORT and any ANTHROPIC_API_KEY.
//
// The script is a JSON array of answers (or an object {"answers": [...], "fallback": answer}).
// Each POST /v1/messages takes the first unused answer whose "match" fits the request; an answer
// without "match" fits any request. An answer is used once unless it says "repeat": true.
// Requests that no answer fits get the fallback (a text "ok" unless the script names one), so the
// side requests a client makes on its own never eat the scripted conversation.
//
// An answer:
//   {
//     "match": {                      // every key given must hold
//       "user": "text",               //   the last user message's text holds it
//       "tool_result": true,          //   the last user message carries (or lacks) a tool_result
//       "system": "text",             //   the system prompt holds it
//       "tools": "name",              //   a tool of that name is offered
//       "model": "text"               //   the model name holds it
//     },
//     "content": [                    // the assistant's blocks, streamed in order
//       {"type": "text", "text": "Hello"},
//       {"type": "tool_use", "name": "mcp__vn__get_session", "input": {}}
//     ],
//     "stop_reason": "end_turn",      // default: "tool_use" when a tool_use block is present
//     "usage": {"input_tokens": 10},  // merged over the default usage of message_start
//     "headers": {"name": "value"},   // extra response headers (rate-limit headers, say)
//     "status": 529, "error": {...},  // answer with this HTTP status and error body instead
//     "rate_limit": {"reset_in": S},  // 429 rate_limit_error, x-should-retry false: a spent quota
//                                     // whose unified headers say "rejected" with a reset S seconds
//                                     // ahead (five_hour window used up); without "reset_in" the
//                                     // rate limit of the moment: no reset time, no window
//     "overloaded": true,             // 529 overloaded_error (claude retries it)
//     "silent": true,                 // take the request and never answer it
//     "delay_ms": 0,                  // wait this long before answering
//     "word_ms": 0,                   // streamed: wait this long before each word of a text block
//     "repeat": false
//   }
//
// POST /v1/responses serves the OpenAI Responses API (what Codex speaks) from the same script:
// "user" matches the last user message of the request's input, "tool_result" whether its last
// item is a function_call_output; a text block becomes an assistant message and a tool_use block
// a function_call of that name whose arguments are its input (exec_command: {"cmd": "..."}).
//
// An answer with "gate": "name" is held, unanswered, until POST /_open {"gate": "name"}; a gate
// opened first lets it through at once.
//
// While running: POST /_script with a JSON array appends answers; GET /_requests returns every
// recorded request ({"method","path","headers","body"}) as a JSON array. With --log each request
// is also appended to FILE as one JSON line.

import { createServer } from "node:http";
import { appendFileSync, readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";

const args = process.argv.slice(2);
function option(name) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : undefined;
}

let answers = [];
let fallback = { content: [{ type: "text", text: "ok" }], repeat: true };
function load(script) {
  if (Array.isArray(script)) {
    answers.push(...script.map((a) => ({ ...a, used: false })));
  } else if (script && typeof script === "object") {
    answers.push(...(script.answers ?? []).map((a) => ({ ...a, used: false })));
    if (script.fallback) fallback = script.fallback;
  } else {
    throw new Error("a script is a JSON array of answers or an object with \"answers\"");
  }
}
const scriptFile = option("--script");
if (scriptFile) load(JSON.parse(readFileSync(scriptFile, "utf8")));
const logFile = option("--log");
const requests = [];

function textOf(content) {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((b) => {
      if (b?.type === "text") return b.text ?? "";
      if (b?.type === "tool_result") return textOf(b.content);
      return "";
    })
    .join("\n");
}

function lastUser(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  for (let i = msgs.length - 1; i >= 0; i--) if (msgs[i]?.role === "user") return msgs[i];
  return undefined;
}

// The last user message's text and whether the last item is a tool's output, of a Responses
// API request.
function responsesTurn(body) {
  const items = Array.isArray(body.input) ? body.input : [];
  let user = "";
  for (let i = items.length - 1; i >= 0; i--) {
    if (items[i]?.type === "message" && items[i]?.role === "user") {
      user = (items[i].content ?? []).map((c) => c?.text ?? "").join("\n");
      break;
    }
  }
  return { user, toolResult: items.at(-1)?.type === "function_call_output" };
}

function fits(match, body) {
  if (!match) return true;
  if (Array.isArray(body.input)) {
    const turn = responsesTurn(body);
    if (match.user !== undefined && !turn.user.includes(match.user)) return false;
    if (match.tool_result !== undefined && turn.toolResult !== match.tool_result) return false;
    if (match.model !== undefined && !String(body.model ?? "").includes(match.model)) return false;
    return true;
  }
  const user = lastUser(body);
  if (match.user !== undefined && !textOf(user?.content).includes(match.user)) return false;
  if (match.tool_result !== undefined) {
    const has = Array.isArray(user?.content) && user.content.some((b) => b?.type === "tool_result");
    if (has !== match.tool_result) return false;
  }
  if (match.system !== undefined && !textOf(body.system).includes(match.system)) return false;
  if (match.tools !== undefined && !(body.tools ?? []).some((t) => t?.name === match.tools)) return false;
  if (match.model !== undefined && !String(body.model ?? "").includes(match.model)) return false;
  return true;
}

function pick(body) {
  for (const a of answers) {
    if (a.used || !fits(a.match, body)) continue;
    if (!a.repeat) a.used = true;
    return a;
  }
  return fallback;
}

const id = (prefix) => prefix + randomBytes(12).toString("hex");

function blocksOf(answer) {
  return (answer.content ?? []).map((b) =>
    b.type === "tool_use" ? { type: "tool_use", id: b.id ?? id("toolu_"), name: b.name, input: b.input ?? {} } : b,
  );
}

function message(answer, body, blocks) {
  const stop = answer.stop_reason ?? (blocks.some((b) => b.type === "tool_use") ? "tool_use" : "end_turn");
  return {
    id: id("msg_"),
    type: "message",
    role: "assistant",
    model: body.model ?? "fake",
    content: blocks,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, ...answer.usage },
  };
}

async function stream(res, msg, wordMs = 0) {
  const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  const pause = () => new Promise((resolve) => setTimeout(resolve, wordMs));
  send("message_start", { type: "message_start", message: { ...msg, content: [], stop_reason: null, usage: { ...msg.usage, output_tokens: 1 } } });
  send("ping", { type: "ping" });
  for (const [index, block] of msg.content.entries()) {
    if (block.type === "tool_use") {
      send("content_block_start", { type: "content_block_start", index, content_block: { ...block, input: {} } });
      const json = JSON.stringify(block.input);
      for (let i = 0; i < json.length; i += 16) {
        send("content_block_delta", { type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: json.slice(i, i + 16) } });
      }
    } else if (block.type === "text") {
      send("content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } });
      // Words arrive one by one, as a real stream would cut them (slowly, with "word_ms").
      for (const piece of block.text.match(/\S+\s*|\s+/g) ?? []) {
        if (wordMs) {
          await pause();
          if (res.destroyed) return; // the client went away mid-stream
        }
        send("content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: piece } });
      }
    } else {
      send("content_block_start", { type: "content_block_start", index, content_block: block });
    }
    send("content_block_stop", { type: "content_block_stop", index });
  }
  send("message_delta", { type: "message_delta", delta: { stop_reason: msg.stop_reason, stop_sequence: null }, usage: { output_tokens: msg.usage.output_tokens } });
  send("message_stop", { type: "message_stop" });
  res.end();
}

// A Responses API stream: the answer's blocks as output items, then the response's end.
function streamResponse(res, answer) {
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const responseId = id("resp_");
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", ...answer.headers });
  send("response.created", { response: { id: responseId } });
  for (const [index, block] of (answer.content ?? []).entries()) {
    const item =
      block.type === "tool_use"
        ? { type: "function_call", name: block.name, arguments: JSON.stringify(block.input ?? {}), call_id: block.id ?? id("call_") }
        : { type: "message", role: "assistant", id: id("msg_"), content: [{ type: "output_text", text: block.text ?? "" }] };
    send("response.output_item.done", { output_index: index, item });
  }
  const usage = { input_tokens: 10, input_tokens_details: null, output_tokens: 5, output_tokens_details: null, total_tokens: 15 };
  send("response.completed", { response: { id: responseId, usage } });
  res.end();
}

// Gates by name: opened, or the answers waiting for them.
const opened = new Set();
const held = new Map();
function whenOpen(gate, go) {
  if (!gate || opened.has(gate)) return go();
  held.set(gate, [...(held.get(gate) ?? []), go]);
}

function json(res, status, value, headers = {}) {
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(JSON.stringify(value));
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      return json(res, 400, { type: "error", error: { type: "invalid_request_error", message: "body is not JSON" } });
    }
    const path = (req.url ?? "/").split("?")[0];

    if (path === "/_script" && req.method === "POST") {
      try {
        load(body);
      } catch (e) {
        return json(res, 400, { error: String(e.message) });
      }
      return json(res, 200, { answers: answers.length });
    }
    if (path === "/_requests" && req.method === "GET") return json(res, 200, requests);
    if (path === "/_open" && req.method === "POST") {
      opened.add(body.gate);
      for (const go of held.get(body.gate) ?? []) go();
      held.delete(body.gate);
      return json(res, 200, { opened: body.gate });
    }

    const record = { method: req.method, path, headers: req.headers, body };
    requests.push(record);
    if (logFile) appendFileSync(logFile, JSON.stringify(record) + "\n");

    if (path === "/v1/messages/count_tokens" && req.method === "POST") {
      return json(res, 200, { input_tokens: Math.ceil(raw.length / 4) });
    }
    if (path === "/v1/responses" && req.method === "POST") {
      const answer = pick(body);
      if (answer.silent) return;
      res.on("error", () => {});
      return whenOpen(answer.gate, () => {
        if (res.destroyed) return; // the client went away while the answer was held
        if (answer.status && answer.status !== 200) return json(res, answer.status, answer.error ?? { error: { message: "scripted failure" } });
        streamResponse(res, answer);
      });
    }
    if (path !== "/v1/messages" || req.method !== "POST") {
      return json(res, 404, { type: "error", error: { type: "not_found_error", message: `no ${req.method} ${path} here` } });
    }

    const answer = pick(body);
    if (answer.silent) return; // the connection stays open, unanswered, until the client gives up
    if (answer.delay_ms) return setTimeout(() => respond(res, answer, body), answer.delay_ms);
    whenOpen(answer.gate, () => respond(res, answer, body));
  });
});

// The refusals of the named modes, as the Messages API sends them.
function refusal(answer) {
  if (answer.rate_limit) {
    const headers = { "x-should-retry": "false", "anthropic-ratelimit-unified-status": "rejected" };
    const resetIn = answer.rate_limit.reset_in;
    if (resetIn !== undefined) {
      const reset = String(Math.floor(Date.now() / 1000) + resetIn);
      Object.assign(headers, {
        "anthropic-ratelimit-unified-reset": reset,
        "anthropic-ratelimit-unified-5h-status": "rejected",
        "anthropic-ratelimit-unified-5h-utilization": "1.0",
        "anthropic-ratelimit-unified-5h-reset": reset,
        "anthropic-ratelimit-unified-representative-claim": "five_hour",
      });
    }
    const message = "This request would exceed your account's rate limit. Please try again later.";
    return { status: 429, headers, error: { type: "error", error: { type: "rate_limit_error", message } } };
  }
  if (answer.overloaded) {
    return { status: 529, headers: {}, error: { type: "error", error: { type: "overloaded_error", message: "Overloaded" } } };
  }
  return undefined;
}

function respond(res, answer, body) {
  const refused = refusal(answer);
  if (refused) return json(res, refused.status, refused.error, { ...refused.headers, ...answer.headers });
  if (answer.status && answer.status !== 200) {
    return json(res, answer.status, answer.error ?? { type: "error", error: { type: "api_error", message: "scripted failure" } }, answer.headers);
  }
  const msg = message(answer, body, blocksOf(answer));
  if (!body.stream) return json(res, 200, msg, answer.headers);
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", ...answer.headers });
  stream(res, msg, answer.word_ms ?? 0).catch(() => res.destroy());
}

server.listen(Number(option("--port") ?? 0), "127.0.0.1", () => {
  process.stdout.write(`listening http://127.0.0.1:${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
