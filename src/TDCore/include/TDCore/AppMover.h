#pragma once
// Moving the running application into the user's applications folder (~/Applications), and
// starting a fresh instance of an application bundle. Stateless; main thread only.
#include <filesystem>
#include <functional>

namespace td {

class Desktop;

namespace AppMover {

// The folder that applications live in: $HOME/Applications.
std::filesystem::path applicationsFolder();

// Why offerMoveIfNeeded() would stay quiet for a bundle at path, or nullptr when it would offer.
const char* skipReason(const std::filesystem::path& bundle);

// The dialog's message for a bundle name: "Move NAME to your Applications folder?", with every
// ".app" taken out of the name.
std::string offerMessage(const std::string& bundleName);

// Called once at launch. When the running bundle could move, asks the user; on "Move to
// Applications" copies it there (an older copy is asked to quit and goes to the trash), starts the
// copy and ends this process with status 0 once the start was attempted. Returns after the dialog.
void offerMoveIfNeeded(Desktop& desktop);

// The same for an explicit bundle (offerMoveIfNeeded uses the running one). then runs instead of
// ending the process; it is not called when nothing was moved.
void offerMove(Desktop& desktop, const std::filesystem::path& bundle, std::function<void()> then);

}  // namespace AppMover

namespace AppRelauncher {

// Starts a new instance of the application at bundle without bringing it to the front, then runs
// then on the main queue, whether or not the start succeeded (a failure is written to stderr as
// "relaunch of PATH failed: REASON").
void open(Desktop& desktop, const std::filesystem::path& bundle, std::function<void()> then);

}  // namespace AppRelauncher

}  // namespace td
