// Handing a coroutine to the worker loop from another thread: asyncio.run_coroutine_threadsafe, or its steps.
#pragma once
#include "pyglue/ref.hpp"

namespace linkwire {

// Captures asyncio's own run_coroutine_threadsafe, ensure_future, BaseEventLoop and its
// call_soon_threadsafe as originals (pyglue/originals.hpp), from the asyncio loaded now. Called as
// the module is imported, once it has imported asyncio.
void capture_asyncio();

// asyncio.run_coroutine_threadsafe(coroutine, loop) with its future dropped, when `run_threadsafe`
// (the function the caller looked up) is asyncio's own and `loop` an asyncio event loop whose
// call_soon_threadsafe and create_task are the library's: then only the steps whose effects can be
// seen are taken, with no concurrent future, closure or chaining. `loop.call_soon_threadsafe` hands
// over a callback that, on the loop, makes the task with `loop.create_task(coroutine)` (closing the
// coroutine when that raises RuntimeError, as ensure_future does) and retrieves the task's exception
// when it ends, as the chaining to the dropped future would, so asyncio never reports it as
// unretrieved. Anything else is called as looked up. Raises what the call would raise.
void run_threadsafe_dropped(PyObject* run_threadsafe, PyObject* coroutine, PyObject* loop);

}  // namespace linkwire
