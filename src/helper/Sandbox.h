#pragma once

// The confinement kestrava-decoder decodes in: a process that a hostile file has taken over
// can still read the descriptors it was given, use memory, answer on its sockets and end
// itself, and nothing else: no file system, no network, no other process, no new code.
// Plain C++ over the kernel's interfaces and libseccomp, so the test helpers can enter the
// very same confinement without Qt.

#include <initializer_list>
#include <string>

// Enters the sandbox for good, for every thread of the process. Everything that must be
// loaded from the file system (libraries, plugins) has to be loaded before. sockets are the
// only descriptors that messages may be sent and received on. False, with the reason, when
// a part could not be entered: the process may then be partly confined and must serve
// nothing. A kernel without Landlock is no failure: the seccomp filter alone forbids every
// call that opens a name.
//
// Run by root, the process first becomes nobody. Where the kernel allows user namespaces, it
// enters namespaces of its own with an empty root and a task limit; where it refuses them,
// every capability is dropped all the same and layers says what is missing.
struct TSandboxLayers
{
    bool namespaces = false; // own user, mount, network, IPC and UTS namespaces, empty root
    int landlock = 0;        // the Landlock ABI in force, 0 without Landlock
    bool seccomp = false;
    int tasks = 0;       // the task limit the process cannot raise, 0 without one
    bool memory = false; // memory files come from the program only, of the size it chose
    // "namespaces, Landlock 7, seccomp, 20 tasks, memory": the layers in force.
    std::string Text() const;
};

bool EnterSandbox(std::initializer_list<int> sockets, std::string* why,
                  TSandboxLayers* layers = nullptr);

// How many tasks a helper may run: the decoding threads of every core twice over, and a few.
int HelperTaskLimit();

// How many descriptors a helper may hold: one for each task it may run, and a few.
int HelperDescriptorLimit();
