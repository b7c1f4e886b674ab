#pragma once

// Path rules of the batch front end, on the generic form where "/" is the
// only separator. Nothing here normalises: ".", ".." and doubled separators
// inside a path pass through to the report.

#include <string>

namespace kvz {

// path + "/" + name, without the "/" when either is empty, when the path
// already ends in "/" or when the name begins with one.
std::string JoinPath(const std::string& path, const std::string& name);

// The part after the last "/".
std::string LastComponent(const std::string& path);

// The path up to its last component, without the separators in front of
// that component unless they are the root directory itself.
std::string ParentPath(const std::string& path);

// From the last "." of the last component to its end, the "." included;
// empty when the last component has no ".". "a.b.kvz" and ".kvz" both give
// ".kvz".
std::string GetPathExtension(const std::string& path);

// An empty or absolute path unchanged, any other joined to `base`.
std::string CompletePathAgainst(const std::string& path, const std::string& base);

// The path of the working directory; empty, with the errno in `error`, when
// it cannot be named (it was removed, or lies out of reach).
std::string WorkingDirectory(int& error);

}  // namespace kvz
