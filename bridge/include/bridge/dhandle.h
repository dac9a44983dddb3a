// The handle of one device: the open system handle and what the transport and the vendor
// command layer learn about the device (adapter properties, command quirk, register
// block base). dHandle is the public class; it owns its dHandle_p (dhandle_p.h).
#pragma once

#include <cstdint>
#include <string>

class dHandle_p;

class dHandle {
public:
    dHandle();
    // A copy carries the same raw handle value and every cached property; nothing is opened.
    dHandle(const dHandle& other);
    dHandle& operator=(const dHandle& other);
    // Does not close the handle.
    virtual ~dHandle();

    // Opens a drive path for reading and writing. Returns 0 or the system error code.
    int32_t open(const std::string& path);
    // Closes a valid handle: 0; -1 when the handle was not valid or closing failed.
    int32_t close();
    bool is_invalid() const;
    // Forgets the system handle without closing it: for a handle whose close failed,
    // which is of no use to anybody any more. The cached properties stay.
    void forget_handle();

    dHandle_p* d_func() { return d_ptr; }
    const dHandle_p* d_func() const { return d_ptr; }

private:
    dHandle_p* d_ptr;
};
