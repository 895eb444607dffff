#include "core/quillmark.h"

namespace corvale::core {

types::ConnectedAccount QuillMark::add_gmail_account(std::optional<std::string>) const {
    throw Error("not implemented");
}

types::ConnectedAccount QuillMark::add_microsoft_account(std::optional<std::string>) const {
    throw Error("not implemented");
}

types::ConnectedAccount QuillMark::reconnect_account(std::string_view) const {
    throw Error("not implemented");
}

}  // namespace corvale::core
