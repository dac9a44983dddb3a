#include "dhandle_p.h"

dHandle_p::~dHandle_p() = default;

dHandle::dHandle() : d_ptr(new dHandle_p) {}

dHandle::dHandle(const dHandle& other) : d_ptr(new dHandle_p(*other.d_ptr)) {}

dHandle& dHandle::operator=(const dHandle& other)
{
    if (this != &other)
        *d_ptr = *other.d_ptr;
    return *this;
}

dHandle::~dHandle() { delete d_ptr; }

int32_t dHandle::open(const std::string& path)
{
    platform::Handle h = platform::kInvalidHandle;
    const uint32_t rc = platform::backend().open_device(path, &h);
    if (rc != 0)
        return static_cast<int32_t>(rc);
    d_ptr->fd = h;
    return 0;
}

int32_t dHandle::close()
{
    if (is_invalid())
        return -1;
    if (platform::backend().close_device(d_ptr->fd) != 0)
        return -1;
    d_ptr->fd = platform::kInvalidHandle;
    return 0;
}

bool dHandle::is_invalid() const { return d_ptr->fd <= 0 || d_ptr->fd == platform::kInvalidHandle; }

void dHandle::forget_handle() { d_ptr->fd = platform::kInvalidHandle; }
