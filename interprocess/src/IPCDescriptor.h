#pragma once

namespace Norvane::IPC
{

// An open file descriptor that a dictionary carries: owned, closed when the last holder lets go.
class IPCDescriptor
{
public:
    // Takes ownership of descriptor.
    explicit IPCDescriptor(int descriptor) : mDescriptor(descriptor) {}
    ~IPCDescriptor();

    IPCDescriptor(const IPCDescriptor&) = delete;
    IPCDescriptor& operator=(const IPCDescriptor&) = delete;

    // A close-on-exec duplicate of descriptor, or -1 (errno set) when it cannot be made.
    static int Duplicate(int descriptor);

    int Get() const { return mDescriptor; }

private:
    const int mDescriptor;
};

}  // namespace Norvane::IPC
