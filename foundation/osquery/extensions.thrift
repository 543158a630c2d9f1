// osquery's extensions API as it travels between the daemon, its clients and
// its extensions: binary protocol over an unframed buffered transport on a
// Unix-domain socket. Only the field ids, wire types and method names matter
// to the peer; the names of types and fields are ours.

namespace cpp zarvo.osquery.api

// One request to a plugin and one row of an answer: text to text.
typedef map<string, string> ExtensionPluginRequest
typedef list<map<string, string>> ExtensionPluginResponse

// Identifier the daemon hands out when an extension registers.
typedef i64 ExtensionRouteUUID

// Plugin name -> route (for tables: one entry per column).
typedef map<string, ExtensionPluginResponse> ExtensionRouteTable
// Registry name ("table", "config", ...) -> plugins.
typedef map<string, ExtensionRouteTable> ExtensionRegistry

// Status codes. The code fields below are plain i32 on the wire.
enum ExtensionCode {
  EXT_SUCCESS = 0,
  EXT_FAILED = 1,
  EXT_FATAL = 2,
}

struct InternalOptionInfo {
  1: string value,
  2: string default_value,
  3: string type,
}
typedef map<string, InternalOptionInfo> InternalOptionList

struct InternalExtensionInfo {
  1: string name,
  2: string version,
  3: string sdk_version,
  4: string min_sdk_version,
}
typedef map<ExtensionRouteUUID, InternalExtensionInfo> InternalExtensionList

struct ExtensionStatus {
  1: i32 code,
  2: string message,
  3: ExtensionRouteUUID uuid,
}

struct ExtensionResponse {
  1: ExtensionStatus status,
  2: ExtensionPluginResponse response,
}

// Declared by the API; no method raises it.
exception ExtensionException {
  1: i32 code,
  2: string message,
  3: ExtensionRouteUUID uuid,
}

// Served by every extension, and by the daemon's manager as well.
service Extension {
  ExtensionStatus ping(),
  ExtensionResponse call(1: string registry, 2: string item, 3: ExtensionPluginRequest request),
  // The reply is empty but still sent and awaited.
  void shutdown(),
}

// Served by the daemon on its extension socket.
service ExtensionManager extends Extension {
  InternalExtensionList extensions(),
  InternalOptionList options(),
  ExtensionStatus registerExtension(1: InternalExtensionInfo info, 2: ExtensionRegistry registry),
  ExtensionStatus deregisterExtension(1: ExtensionRouteUUID uuid),
  ExtensionResponse query(1: string sql),
  ExtensionResponse getQueryColumns(1: string sql),
}
