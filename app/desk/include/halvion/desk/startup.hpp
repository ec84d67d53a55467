#pragma once
// Start-up of the program: the shell's services, the setup hook, the command handler and the
// hand-over of a later start.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "halvion/app/state.hpp"
#include "halvion/shell/shell.hpp"

namespace halvion::desk {

// Builds the context on its 8 MiB thread, then runs the shell until the window closes. Returns
// the exit status: 0 normally and for a later start that handed over; non-zero after a fatal
// start-up failure, reported on stderr.
int run(std::vector<std::string> args);

// A later start: the deep link among its arguments has been forwarded by then; this restores and
// focuses window "main". The arguments and the working directory are not used.
void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The setup hook's work without the shell: the data folder (XDG data dir + identifier), cache.db
// with WAL and the schema, then the Azure and the AWS provider. The error text is what the
// start-up failure report carries.
std::expected<std::shared_ptr<app::AppState>, std::string> setup_app(std::string_view identifier);

// The providers registered at start-up, Azure first, then AWS.
std::map<core::ProviderKind, core::ProviderHandle> make_providers();

// Whether this start may be driven by a WebDriver session: HALVION_DESK_AUTOMATION=1, which only
// the window tests set.
bool automation_requested();

}  // namespace halvion::desk
