/*
 * Registers send_test_notification, which runs in place and answers null, or the failure it got.
 */
#include "commands/notifications.hpp"

#include "monitoring/notifications.hpp"

namespace qm {

void add_notification_commands(CommandTable& t) {
  add_command(t, "send_test_notification", RunMode::InPlace, [](CommandContext& c) {
    auto shown = send_test_notification(c.handle);
    return shown ? ok_null() : fail(shown.error());
  });
}

}  // namespace qm
