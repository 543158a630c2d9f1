// The GSSAPI functions that Debian's static libssh (libssh.a, its
// gssapi.c) calls, for osquery-zarvo.ext, which carries libssh inside: no
// static GSSAPI library is shipped, and the shared one (MIT Kerberos) is no
// part of glibc, which is all the shipped programs may need at run time.
// The extension only reads keys with libssh's key functions and never
// authenticates to an SSH server, so libssh's GSSAPI authentication, the
// only caller, is never reached; should it be, each function fails as a
// GSSAPI library without any mechanism would (GSS_S_UNAVAILABLE), and libssh
// reports that GSSAPI authentication is unavailable. As no name,
// credential or buffer can be made, releasing one succeeds and empties it.
//
// The declarations are the RFC 2744 C bindings, with the opaque types as
// pointers; the definitions are hidden, for libssh's archive only.
#include <cstddef>
#include <cstdint>

namespace {

using OM_uint32 = std::uint32_t;
struct gss_OID_desc {
  OM_uint32 length;
  void* elements;
};
using gss_OID = gss_OID_desc*;
using Opaque = void*;  // names, credentials, contexts, buffers, OID sets
struct gss_buffer_desc {
  std::size_t length;
  void* value;
};

// The routine error GSS_S_UNAVAILABLE (RFC 2744, section 3.9.1).
constexpr OM_uint32 kUnavailable = OM_uint32{16} << 16;

OM_uint32 Unavailable(OM_uint32* minor_status) {
  if (minor_status != nullptr) *minor_status = 0;
  return kUnavailable;
}

OM_uint32 Released(OM_uint32* minor_status, Opaque* handle) {
  if (minor_status != nullptr) *minor_status = 0;
  if (handle != nullptr) *handle = nullptr;
  return 0;  // GSS_S_COMPLETE
}

// The name types' object identifiers (RFC 2744, section 4), as libssh
// compares them.
char hostbased_service_oid[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04";
char user_name_oid[] = "\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01";
gss_OID_desc hostbased_service{10, hostbased_service_oid};
gss_OID_desc user_name{10, user_name_oid};

}  // namespace

#define ZARVO_GSSAPI_STUB extern "C" __attribute__((visibility("hidden")))

extern "C" {
__attribute__((visibility("hidden"))) gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbased_service;
__attribute__((visibility("hidden"))) gss_OID GSS_C_NT_USER_NAME = &user_name;
}

ZARVO_GSSAPI_STUB OM_uint32 gss_accept_sec_context(OM_uint32* minor, Opaque*, Opaque, Opaque,
                                                   Opaque, Opaque*, gss_OID*, Opaque, OM_uint32*,
                                                   OM_uint32*, Opaque*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_acquire_cred(OM_uint32* minor, Opaque, OM_uint32, Opaque, int,
                                             Opaque*, Opaque*, OM_uint32*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID, Opaque*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, Opaque*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_display_name(OM_uint32* minor, Opaque, Opaque, gss_OID*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32, int, gss_OID,
                                               OM_uint32*, Opaque) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_get_mic(OM_uint32* minor, Opaque, OM_uint32, Opaque, Opaque) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_import_name(OM_uint32* minor, Opaque, gss_OID, Opaque*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_indicate_mechs(OM_uint32* minor, Opaque*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_init_sec_context(OM_uint32* minor, Opaque, Opaque*, Opaque, gss_OID,
                                                 OM_uint32, OM_uint32, Opaque, Opaque, gss_OID*,
                                                 Opaque, OM_uint32*, OM_uint32*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_inquire_cred(OM_uint32* minor, Opaque, Opaque*, OM_uint32*, int*,
                                             Opaque*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_inquire_cred_by_mech(OM_uint32* minor, Opaque, gss_OID, Opaque*,
                                                     OM_uint32*, OM_uint32*, int*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_desc* buffer) {
  if (buffer != nullptr) *buffer = gss_buffer_desc{0, nullptr};
  return Released(minor, nullptr);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_release_cred(OM_uint32* minor, Opaque* handle) {
  return Released(minor, handle);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_release_name(OM_uint32* minor, Opaque* handle) {
  return Released(minor, handle);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_release_oid_set(OM_uint32* minor, Opaque* handle) {
  return Released(minor, handle);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_OID, Opaque, int*) {
  return Unavailable(minor);
}
ZARVO_GSSAPI_STUB OM_uint32 gss_verify_mic(OM_uint32* minor, Opaque, Opaque, Opaque, OM_uint32*) {
  return Unavailable(minor);
}
