#include "app/events.h"

#include "base/error.h"
#include "base/log.h"

namespace wayfern::app {

std::string LogEvent::Text(std::string_view detail) const {
  std::string text;
  text.reserve(before.size() + detail.size() + after.size());
  text.append(before).append(detail).append(after);
  return text;
}

std::optional<std::string_view> LogEvent::Match(std::string_view message) const {
  if (message.size() < before.size() + after.size() || !message.starts_with(before) ||
      !message.ends_with(after)) {
    return std::nullopt;
  }
  return message.substr(before.size(), message.size() - before.size() - after.size());
}

void LogEvent::Log(std::string_view detail) const { wayfern::Log(Text(EscapeControls(detail))); }

}  // namespace wayfern::app
