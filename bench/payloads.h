// The JSON documents the forwarding benchmarks send and answer with, made
// the same way by make-json (for run.sh) and by micro_bench (for the
// signature of the same request), so that both measure the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace wayfern::bench {

// The small ask (the 100b case, and micro_bench's): 113 bytes. AskPayload returns it for
// any size below kSmallestMadeAsk.
inline constexpr std::string_view kSmallAsk =
    R"({"scopeHint":"/edgar/search","site":"sec.gov","task":"find the latest 10-K filing","variants":{"role":"analyst"}})";
inline constexpr size_t kSmallestMadeAsk = 512;

// Pieces of JSON string text, as written in a document: raw non-ASCII, the
// escapes a writer uses, and the bytes that the app's encoding escapes.
inline constexpr std::string_view kTextPieces[] = {
    "Compare the totals in <table id=\\\"q3\\\"> & the scanned PDF; ",
    "plain words that need no escaping at all, as most of a task is. ",
    "Z\xc3\xbcrich \xe2\x86\x92 \xe6\x9d\xb1\xe4\xba\xac, caf\xc3\xa9 cr\xc3\xa8me. ",
    "line one\\nline two\\tthen a tab, a path C:\\\\data\\\\q3 and \\u00e9t\\u00e9. ",
    "Keep the order of the rows as the site shows them, then check each one. ",
};

// Appends string text of exactly `bytes` bytes (no quotes) made of whole
// pieces, then ASCII padding.
inline void AppendText(std::string& out, size_t bytes) {
  const size_t end = out.size() + bytes;
  for (size_t i = 0;; ++i) {
    std::string_view piece = kTextPieces[i % std::size(kTextPieces)];
    if (out.size() + piece.size() > end) break;
    out += piece;
  }
  out.append(end - out.size(), '.');
}

// An ask payload of exactly `bytes` bytes as an agent writes it: keys in no
// order, spaces after separators, the bulk in the task string and a nested
// object with an array of steps.
inline std::string AskPayload(size_t bytes) {
  if (bytes < kSmallestMadeAsk) return std::string(kSmallAsk);
  std::string steps;
  const size_t step_count = std::max<size_t>(2, std::min<size_t>(64, bytes / 4096));
  for (size_t i = 0; i < step_count; ++i) {
    if (i > 0) steps += ", ";
    const std::string n = std::to_string(i);
    steps += "{\"id\": " + n + ", \"label\": \"open <orders> & filter #" + n +
             "\", \"weight\": 1.50, \"done\": false, \"tags\": [\"list\", \"page-" + n + "\"]}";
  }
  const std::string head = "{\"site\": \"shop.example.test\", \"task\": \"";
  const std::string tail = "\", \"scopeHint\": \"/orders?status=open&sort=<date>\", \"variants\": {\"role\": "
                           "\"analyst\", \"locale\": \"de-CH\", \"steps\": [" +
                           steps + "], \"limits\": {\"pages\": 20, \"seconds\": 90.5}}}";
  std::string out = head;
  AppendText(out, bytes - head.size() - tail.size());
  out += tail;
  return out;
}

// An ask of about `bytes` bytes whose bulk is many members of a few bytes
// each ("m0":0,"m1":1,...), as a caller that sends a table as an object does:
// the case where keeping each member costs more than scanning it again.
inline std::string CrowdedAskPayload(size_t bytes) {
  std::string out = R"({"site":"shop.example.test","task":"list the orders")";
  for (size_t i = 0; out.size() + 2 < bytes; ++i) out += ",\"m" + std::to_string(i) + "\":" + std::to_string(i % 10);
  out += "}";
  return out;
}

// A broker's answer of exactly `bytes` bytes (at least a few hundred): an
// object with a status, an array of result objects with nested objects,
// arrays and strings, and a closing note that pads it to size.
inline std::string AnswerDocument(size_t bytes) {
  std::string out = R"({"status":"ok","results":[)";
  const std::string tail_head = R"(],"total":)";
  for (size_t i = 0;; ++i) {
    const std::string n = std::to_string(i);
    std::string item = (i > 0 ? "," : "") + std::string(R"({"id":)") + n + R"(,"title":"Item )" + n +
                       R"( <b>new</b> & used","url":"https://shop.example.test/items/)" + n +
                       R"(?ref=list&page=2","price":{"amount":)" + std::to_string(10 + i % 90) +
                       R"(.50,"currency":"EUR"},"tags":["order","page-)" + n +
                       R"("],"available":true,"rating":null,"summary":")";
    AppendText(item, 180);
    item += "\"}";
    // Room for the tail: the total, the note's key and some note text.
    if (out.size() + item.size() + tail_head.size() + 64 > bytes) {
      out += tail_head + n + R"(,"note":")";
      break;
    }
    out += item;
  }
  AppendText(out, bytes - out.size() - 2);
  out += "\"}";
  return out;
}

// The body of the request frame that carries an ask payload of `bytes`
// bytes, as the daemon writes it.
inline std::string AskFrameBody(size_t bytes) {
  return R"({"type":"req","req_id":"1","method":"wayfern.ask","payload":)" + AskPayload(bytes) + "}";
}

}  // namespace wayfern::bench
