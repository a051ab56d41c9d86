#pragma once

// The helper reads the custody operations the desktop writes; both take the
// one declaration in the core library.

#include "core/custody/custody_operation.hpp"

namespace quillmarsh::custody_helper {

namespace op = custody::op;
using custody::decode_portable_custody_operation;
using custody::KeyImportComparison;
using custody::PortableCustodyOperation;
using custody::portable_custody_operation_names;
using custody::PortableKeyBundle;
using custody::PortableKeyBundleDescriptor;
using custody::PortableKeyCreateRequest;
using custody::zeroize_portable_custody_operation;

}  // namespace quillmarsh::custody_helper
