#pragma once
// The settings page's test notification.
#include "commands/registry.hpp"

namespace qm {

// Adds this module's commands to the command table.
void add_notification_commands(CommandTable& table);

}  // namespace qm
