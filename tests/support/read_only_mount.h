#pragma once

#include <functional>
#include <string>

namespace klipsa::testing_support {

// Bind-mounts `folder` onto itself and remounts that read-only, which binds
// root too. Only inside a mount namespace of this process's or thread's own;
// the caller unmounts it. Returns why it could not be done (nothing is left
// mounted then), or an empty text.
std::string mount_read_only(const std::string& folder);

// Runs `work` on a thread with a mount namespace of its own in which `folder`
// is read-only; the mount ends with the thread. Returns why that could not be
// done (`work` did not run then), or an empty text.
std::string with_read_only_folder(const std::string& folder, const std::function<void()>& work);

}  // namespace klipsa::testing_support
