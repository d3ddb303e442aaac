/*
 * Turns the test's options into a command line, environment and folder, and adds checks on the log
 * and exit to the child that Process manages. Command fills in the default paths, lets Bare put
 * the program first and clear two variables, then layers the shell step and environment changes on
 * top. The constructor keeps the socket path so that ExpectCleanStop can look for a leftover.
 */
#include "support/app_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "support/temp_dir.h"

namespace wayfern::test {
namespace {

std::string Or(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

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
  // After the script, sh takes the next argument, the app's path, as $0 and the rest as "$@", so
  // they need no quoting. The exec keeps the process id, so signals reach the app itself; if
  // o.shell fails, the app is not started.
  if (!o.shell.empty())
    opts.args.insert(opts.args.begin(), {"/bin/sh", "-c", o.shell + " && exec \"$0\" \"$@\""});
  if (!o.backend_url.empty()) opts.env["WAYFERN_BACKEND_URL"] = o.backend_url;
  // Applied last, so an entry here overrides backend_url.
  for (const auto& [name, value] : o.env) opts.env[name] = value;
  return opts;
}

AppProcess::AppProcess(const Options& o) : Process(Command(o)), socket_(Or(o.socket, o.dir + "/app.sock")) {}

bool AppProcess::WaitListening(std::chrono::milliseconds timeout) {
  return WaitForStderr("wayfern-app: listening on ", timeout);
}

void AppProcess::ExpectCleanStop(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  EXPECT_EQ(Wait(timeout), 0) << Stderr();
  EXPECT_FALSE(Exists(socket_)) << "the socket is left at " << socket_;
}

std::string AppProcess::ConnectionErrors() {
  std::istringstream log(Stderr());
  std::string errors;
  for (std::string line; std::getline(log, line);) {
    if (line.find("conn closed") != std::string::npos && !line.ends_with(" error: context canceled")) {
      errors += line + "\n";
    }
  }
  return errors;
}

}  // namespace wayfern::test
