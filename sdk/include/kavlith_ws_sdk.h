/*
 * kavlith_ws_sdk.h: C API of the live motion-capture client.
 *
 * A handle is one client: create it with kavlith_ws_sdk_new, connect it to the local capture
 * server with kavlith_ws_sdk_open, receive converted SMPL frames by callback or by polling,
 * and destroy it with kavlith_ws_sdk_release. No C++ exception crosses this interface.
 *
 * Handles are checked: every function looks its handle up among the live clients, and one that
 * names none (NULL, released, released twice, or any pointer kavlith_ws_sdk_new did not return)
 * is refused: the function does nothing else, writes one line to standard error, and returns
 * KAVLITH_WS_SDK_INVALID_ARGUMENT where it returns a code. A released handle is never reused.
 */
#ifndef KAVLITH_WS_SDK_H
#define KAVLITH_WS_SDK_H

#include <stddef.h>
#include <stdint.h>

/*
 * KAVLITH_WS_SDK_API marks the functions the shared library exports.
 * - KAVLITH_WS_SDK_BUILDING: defined while building the shared library itself.
 * - KAVLITH_WS_SDK_STATIC: defined by code that links the static library (the Python
 *   extension); the functions then stay internal to the module that links them.
 * - neither: a program using the installed shared library (on Windows, a DLL import).
 */
#if defined(KAVLITH_WS_SDK_STATIC)
#define KAVLITH_WS_SDK_API
#elif defined(_WIN32)
#if defined(KAVLITH_WS_SDK_BUILDING)
#define KAVLITH_WS_SDK_API __declspec(dllexport)
#else
#define KAVLITH_WS_SDK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KAVLITH_WS_SDK_API __attribute__((visibility("default")))
#else
#define KAVLITH_WS_SDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Returned by kavlith_ws_sdk_open and kavlith_ws_sdk_get_last_msg for a handle that names no
 * live client, or a NULL pointer where the function needs one.
 */
#define KAVLITH_WS_SDK_INVALID_ARGUMENT (-2)

/* ---------------------------------------------------------------------------------------- */
/* Converted frame                                                                          */
/* ---------------------------------------------------------------------------------------- */

/**
 * @brief One converted SMPL body frame.
 *
 * trans: root translation in the chosen coordinate convention.
 * quat: one unit quaternion per SMPL joint, joint 0 (root) first, components x, y, z, w.
 * contact_index: -1 without foot contact, left-foot flags from 0, right-foot flags from 6.
 * timestamp: the capture envelope's timestamp.
 */
typedef struct QuatMsg {
  float trans[3];
  float quat[24][4];
  int8_t contact_index;
  uint64_t timestamp;
} QuatMsg;

/**
 * @brief Frame callback.
 * @param msg       the converted frame; valid only during the call (copy what you keep)
 * @param user_data the pointer given to kavlith_ws_sdk_set_pose_msg_callback
 * @remark called on the client's I/O thread, once per received frame; the next frame is not
 *         processed until it returns. kavlith_ws_sdk_get_last_msg may be called from here.
 * @warning open, close and release of the same client cannot wait for the thread this callback
 *          runs on: from here, open returns 2, close and release do not wait (see each). The
 *          same holds for another client whose own callback is at that moment waiting for
 *          this client (two callbacks closing or releasing each other's client).
 */
typedef void (*kavlith_ws_sdk_pose_msg_cb)(const QuatMsg* msg, void* user_data);

/**
 * @brief Connection-lost callback: the connection closed or broke after open returned 0.
 * @remark called on the client's I/O thread, at most once per connection.
 * @warning as for kavlith_ws_sdk_pose_msg_cb: open, close and release of the same client do
 *          not wait from here.
 */
typedef void (*kavlith_ws_sdk_exception_close_cb)(void* user_data);

/* ---------------------------------------------------------------------------------------- */
/* Client lifecycle                                                                         */
/* ---------------------------------------------------------------------------------------- */

/**
 * @brief Creates a client and sets the process-wide conversion settings.
 * @param coordinate_type output convention 0..5 (any other value converts as 0)
 * @param global_rotation non-zero: joint rotations relative to the world instead of the parent
 * @returns the handle, or NULL when the client's event loop cannot be created.
 * @remark The settings apply to every client in the process: the most recent creation wins.
 *         A new client has no callbacks: frames are only polled until one is set.
 *         Also installs the process-wide crash-dump handler (unless it is installed already).
 *         On Linux it handles SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
 *         stack, writes the dump, then hands the signal to the handler it found in place (or
 *         the default action) the way that handler was installed; on Windows it is the
 *         unhandled-exception filter and calls the filter it replaced after the dump.
 */
KAVLITH_WS_SDK_API
void* kavlith_ws_sdk_new(int32_t coordinate_type, uint8_t global_rotation);

/**
 * @brief Stops the client's I/O thread and destroys the client. A NULL handle does nothing.
 * @param handle a handle from kavlith_ws_sdk_new, or NULL
 * @remark An open connection is cut off without a closing handshake; call close first for a
 *         graceful end. The handle is refused by every function from the moment release
 *         starts; calls already running on it in other threads are waited for. When release
 *         returns, no callback of the client is running or will run, with one exception: called
 *         from inside a callback of this client, or of another client whose own callback is
 *         waiting for this one, release cannot wait for that callback. It then stops the
 *         client and returns at once; the callback in progress finishes (and the client is
 *         destroyed) after the caller's callback has returned, so its user_data must stay
 *         valid until then.
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_release(void* handle);

/**
 * @brief Connects to ws://localhost:port and sends the hello with name and uid.
 * @param handle   a live handle
 * @param port     the capture server's port on the loopback host (0 fails)
 * @param name     UTF-8 bytes, not necessarily terminated; copied
 * @param name_len length of name in bytes
 * @param uid      the user id sent in the hello
 * @returns 0 connected (no failure within 800 ms), 1 already connected, 2 connection failed
 *          (also for port 0, a name that is not valid UTF-8, and a call from inside a callback
 *          of the same client), 3 closed while opening, KAVLITH_WS_SDK_INVALID_ARGUMENT for a
 *          handle that is not live or a NULL name with a non-zero name_len.
 * @remark Blocks up to 800 ms; a successful open always takes the full 800 ms.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_open(void* handle, uint16_t port, const char* name, size_t name_len,
                            int64_t uid);

/**
 * @brief Sends a close frame (1000) and stops the I/O thread. Does nothing when not connected.
 * @param handle a live handle
 * @remark From inside a callback of the same client it requests the close and returns without
 *         waiting for the I/O thread, which ends when the callback returns.
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_close(void* handle);

/**
 * @brief Copies and converts the latest frame into the caller's record.
 * @param handle a live handle
 * @param msg caller-owned record, left untouched when no frame has arrived yet
 * @returns 0 when filled, -1 when no frame has arrived yet, KAVLITH_WS_SDK_INVALID_ARGUMENT
 *          for a handle that is not live or a NULL msg.
 * @remark Never blocks on the network; callable from any thread, also from the frame callback.
 */
KAVLITH_WS_SDK_API
int32_t kavlith_ws_sdk_get_last_msg(void* handle, QuatMsg* msg);

/* ---------------------------------------------------------------------------------------- */
/* Callbacks: set them before open; a later call replaces the earlier callback.             */
/* ---------------------------------------------------------------------------------------- */

/**
 * @brief Sets the frame callback.
 * @param handle    a live handle
 * @param user_data handed back unchanged; owned by the caller
 * @param callback  called for every converted frame; NULL removes the frame callback
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_set_pose_msg_callback(void* handle, void* user_data,
                                          kavlith_ws_sdk_pose_msg_cb callback);

/**
 * @brief Sets the connection-lost callback.
 * @param handle    a live handle
 * @param user_data handed back unchanged; owned by the caller
 * @param callback  called when an open connection ends from the other side; NULL removes it
 */
KAVLITH_WS_SDK_API
void kavlith_ws_sdk_set_exception_close_callback(void* handle, void* user_data,
                                                 kavlith_ws_sdk_exception_close_cb callback);

#ifdef __cplusplus
}
#endif

#endif /* KAVLITH_WS_SDK_H */
