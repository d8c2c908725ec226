#pragma once
// Pieces shared by the object readers and the key operations: the
// logged-in check, the search for one object, and attribute reads.
#include <p11-kit/pkcs11.h>

#include <initializer_list>
#include <utility>

#include "token/ZQP11Objects.h"

namespace brix::token {

// Whether the session's last snapshot is a user state.
bool isLoggedIn(const ZQXP11Session* session);

// The PKCS#11 class searched for a kind; false for kinds not in the table.
bool classOfKind(std::uint32_t kind, CK_OBJECT_CLASS* cls);

// Finds the one object of `cls` with the record's label (or, when `byId` is
// given, that CKA_ID) and private flag, and stores its handle in the record.
// 9063 for a private record on a session that is not logged in (no module
// call); 9100 none, 9102 several (handle left 0).
int findOne(ZQXP11Session* session, ZQXP11Object* object, CK_OBJECT_CLASS cls,
            const ZQXP11Value* byId = nullptr);

// The two-call read: lengths first, then exactly sized zeroed buffers. On
// success every listed value holds a new buffer; on failure none does (the
// raw value is returned, unmapped).
using AttributeTarget = std::pair<CK_ATTRIBUTE_TYPE, ZQXP11Value*>;
CK_RV readAttributes(ZQXP11Session* session, CK_OBJECT_HANDLE handle,
                     std::initializer_list<AttributeTarget> targets);

// A single CK_ULONG attribute (class, key type).
CK_RV readUlong(ZQXP11Session* session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                CK_ULONG* value);

void freeValue(ZQXP11Value* value);

}  // namespace brix::token
