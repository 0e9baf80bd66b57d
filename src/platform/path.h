// Small helpers over plain file-system paths, as resolvePath (platform.h) gives them: absolute,
// with single slashes and no trailing slash except for "/".
#pragma once

#include <string>
#include <string_view>

namespace pallax {

/// `directory` with the component `name` appended, with exactly one slash between them.
std::string joinPath(std::string_view directory, std::string_view name);

/// The last component of `path` ("" for "/").
std::string_view lastComponent(std::string_view path);

/// `path` without its last component ("/" for a component directly under the root).
std::string_view parentPath(std::string_view path);

}  // namespace pallax
