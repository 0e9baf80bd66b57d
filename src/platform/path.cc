#include "platform/path.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace pallax {

namespace {

/// The components of `path`, with empty ones and "." left out.
std::vector<std::string_view> splitComponents(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") components.push_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

/// The working directory, or "/" when it cannot be read (it was removed, or is unreachable).
std::string workingDirectory() {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

/// The canonical form of an existing absolute `path`, or none.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

/// Appends `components` to the absolute, standardized `base`: ".." removes the last component.
std::string appendStandardized(std::string base, const std::vector<std::string_view>& components) {
  for (std::string_view component : components) {
    if (component == "..") {
      base.resize(std::max<std::size_t>(base.rfind('/'), 1));
    } else {
      base = joinPath(base, component);
    }
  }
  return base;
}

}  // namespace

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string_view lastComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, std::max<std::size_t>(slash, 1));
}

std::string resolvePath(std::string_view path) {
  std::string absolute =
      !path.empty() && path.front() == '/' ? std::string(path) : joinPath(workingDirectory(), path);
  std::vector<std::string_view> components = splitComponents(absolute);

  // The longest prefix that exists is resolved by the system; the rest can hold no link, so
  // it is only standardized. The root always exists, which ends the search.
  for (std::size_t kept = components.size();; --kept) {
    std::string prefix = "/";
    for (std::size_t i = 0; i < kept; ++i) prefix = joinPath(prefix, components[i]);
    if (std::optional<std::string> resolved = realPath(prefix)) {
      return appendStandardized(
          std::move(*resolved),
          {components.begin() + static_cast<std::ptrdiff_t>(kept), components.end()});
    }
    if (kept == 0) return appendStandardized("/", components);
  }
}

}  // namespace pallax
