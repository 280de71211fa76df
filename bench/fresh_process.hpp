#pragma once
// Memory figures measured in a process of their own: a fresh heap with the
// program's settings (lib/lib.hpp, shape_heap), which can only be made
// before a process's first thread, and nothing that earlier benchmarks
// left in it.

#include <functional>
#include <optional>
#include <vector>

namespace tolvane::bench {

// Forks; the child shapes its heap, runs `measure` and hands back the
// figures it returns. nullopt when the child fails or gives none. The
// child has only the calling thread: `measure` makes every thread and
// run time it needs itself.
std::optional<std::vector<double>> in_fresh_process(const std::function<std::vector<double>()>& measure);

}  // namespace tolvane::bench
