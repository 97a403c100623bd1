#pragma once

#include <cstddef>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace kestova {

// Linux keeps 15 characters of a thread name: the distinctive tail of a
// queue label such as "MacCompanionApp.WebSocketServer".
std::string threadNameFor(const std::string& label);

// Names every thread of a pool that was just made, before any other task is
// posted to it. A new thread starts with its creator's name, so a pool made
// from the audio thread would otherwise count as more audio threads. Each
// thread takes one naming task and holds it until all have theirs (at most
// 200 ms), so every thread is named once; the caller does not wait.
void namePoolThreads(boost::asio::thread_pool& pool, std::size_t threadCount, const std::string& name);

}  // namespace kestova
