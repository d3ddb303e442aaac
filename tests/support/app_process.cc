/*
 * Builds the command line, environment and folder for a child app process, and turns what that
 * process writes to standard error into events that tests can compare. Command settles the paths
 * and adds to what Bare sets up, and the constructor starts the process from the result.
 * ParseAppLog does the one pass over the log text; the other log helpers work on its lines,
 * telling events apart by address.
 */
#include "support/app_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>

#include "base/context.h"

#include "support/temp_dir.h"

namespace wayfern::test {
namespace {

std::string Or(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

std::vector<AppLogLine> ParseAppLog(const std::string& log) {
  // As Log (base/log.h) stamps a line.
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<AppLogLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    AppLogLine parsed{.line = line};
    std::smatch stamp;
    // match_continuous anchors the stamp at the first character, so a date further along a line
    // does not count. An unstamped or empty line still gets an entry, with a null event.
    if (std::regex_search(line, stamp, kStamp, std::regex_constants::match_continuous)) {
      const std::string_view message = std::string_view(line).substr(stamp.length());
      for (const app::LogEvent* event : kServingEvents) {
        if (std::optional<std::string_view> detail = event->Match(message)) {
          parsed.event = event;
          parsed.detail = std::string(*detail);
          break;
        }
      }
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<std::string> DetailsOf(const std::vector<AppLogLine>& log, const app::LogEvent& event) {
  std::vector<std::string> details;
  for (const AppLogLine& l : log) {
    if (l.event == &event) details.push_back(l.detail);
  }
  return details;
}

std::string UnknownLines(const std::vector<AppLogLine>& log) {
  std::string unknown;
  for (const AppLogLine& l : log) {
    if (l.event == nullptr) unknown += l.line + "\n";
  }
  return unknown;
}

std::vector<std::string> ServedConnectionErrors(const std::vector<AppLogLine>& log,
                                                const std::string& socket) {
  EXPECT_EQ(UnknownLines(log), "");
  // An empty log has no log[0] to read; it still fails below, where exactly one listening line is
  // expected.
  if (!log.empty()) {
    EXPECT_EQ(log[0].event, &app::kListening) << log[0].line;
  }
  EXPECT_EQ(DetailsOf(log, app::kListening), std::vector<std::string>{socket});
  EXPECT_EQ(DetailsOf(log, app::kAcceptRetry), std::vector<std::string>{});
  return DetailsOf(log, app::kConnClosed);
}

const std::string& AppPath() {
  static const std::string kPath = WAYFERN_APP_PATH;
  return kPath;
}

Process::Options AppProcess::Bare(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), AppPath());
  return {.args = std::move(args),
          .env = {{"APP", std::nullopt}, {"WAYFERN_BACKEND_URL", std::nullopt}},
          .cwd = dir};
}

Process::Options AppProcess::Command(const Options& o) {
  std::vector<std::string> args = {"--socket", Or(o.socket, o.dir + "/app.sock"), "--identity",
                                   Or(o.identity, o.dir + "/identity.json")};
  if (!o.manifest.empty()) args.insert(args.end(), {"--manifest", o.manifest});
  args.insert(args.end(), o.args.begin(), o.args.end());
  Process::Options opts = Bare(o.dir, std::move(args));
  // The shell takes the first argument after the script, the app's path, as $0 and the rest as
  // "$@", so no argument needs quoting. With "umask 077" the script is: umask 077 && exec "$0"
  // "$@". The exec keeps the process ID, so signals and the exit status are the app's own.
  if (!o.shell.empty())
    opts.args.insert(opts.args.begin(), {"/bin/sh", "-c", o.shell + " && exec \"$0\" \"$@\""});
  if (!o.backend_url.empty()) opts.env["WAYFERN_BACKEND_URL"] = o.backend_url;
  // Applied last, so an entry here overrides backend_url and the variables Bare removes.
  for (const auto& [name, value] : o.env) opts.env[name] = value;
  return opts;
}

AppProcess::AppProcess(const Options& o) : Process(Command(o)), socket_(Or(o.socket, o.dir + "/app.sock")) {}

bool AppProcess::WaitListening(std::chrono::milliseconds timeout) {
  return WaitForStderr(std::string(app::kListening.before), timeout);
}

void AppProcess::ExpectCleanStop(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  // An empty optional from Wait does not equal 0, so having no status fails too.
  EXPECT_EQ(Wait(timeout), 0) << Stderr();
  EXPECT_FALSE(Exists(socket_)) << "the socket is left at " << socket_;
}

std::string AppProcess::ConnectionErrors() {
  std::string errors;
  for (const AppLogLine& l : LogLines()) {
    if (l.event == &app::kConnClosed && l.detail != ErrCanceled().message()) errors += l.line + "\n";
  }
  return errors;
}

}  // namespace wayfern::test
