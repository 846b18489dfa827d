// The receive loop's way into dispatch: one frame handled without a coroutine while _handle_message is the class's own.
#pragma once
#include "pyglue/ref.hpp"

namespace linkwire {

// `await self._handle_message(raw_message)` in the receive loop, without the await while the method is
// the class's own: its body never suspends, so it runs here, with no coroutine object or bound method
// per frame. False when the method was replaced or shadowed: the caller then awaits what it looks up.
bool handle_message_inline(PyObject* module, PyObject* self, PyObject* raw_message);

}  // namespace linkwire
