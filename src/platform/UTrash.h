// UTrash: deletion that the operator can undo, through the freedesktop.org trash (GIO's
// g_file_trash: the home trash under $XDG_DATA_HOME, default $HOME/.local/share, when the item
// is on the same device, else the device's .Trash-$uid).
#pragma once

#include <string>

namespace UTrash {

// Moves the item at the path (a folder with its contents; a link itself, not its target) to
// the trash. Throws an SError when no trash can take it: kErrNotSupported when there is no trash
// for that device, kErrAccessDenied when access is denied, kErrFileNotFound when the item vanished,
// the mapped errno otherwise.
void MoveToTrash(const std::string& diskPath);

}  // namespace UTrash
