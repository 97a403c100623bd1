#pragma once

#include <string>
#include <vector>

namespace kestova {

// What execve takes for argv or envp: a pointer to each string, then nullptr.
// The pointers stay valid while `strings` is neither changed nor destroyed.
inline std::vector<char*> execPointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace kestova
