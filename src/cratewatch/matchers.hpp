// Native forms of the client's small text matchers: the requirement parser and the name and URL normalisers.
#pragma once
#include "pyglue/ref.hpp"

#include <optional>

namespace cratewatch::matchers {

// What _parse_requirement's steps give for `req`: its dependency dict, no match (the caller logs
// the warning and answers None), or unsure: `req` is not an ASCII str of exactly type str, so
// str's own methods and `re` must run.
enum class RequirementMatch { parsed, unmatched, unsure };
RequirementMatch parse_requirement(PyObject* req, pyglue::Ref& dependency);

// re.sub("[-_.]+", "-", name.lower()) for an ASCII str of exactly type str; std::nullopt otherwise.
std::optional<pyglue::Ref> normalized_name(PyObject* name);

// url.rstrip("/\\") for a str of exactly type str (any text: the stripped characters are ASCII);
// std::nullopt for a subclass, whose own rstrip must run.
std::optional<pyglue::Ref> normalized_url(PyObject* url);

}  // namespace cratewatch::matchers
