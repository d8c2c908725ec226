#pragma once
// What the References of one signature may cost before any is digested.
// Each same-document Reference works on the whole document, whatever it
// selects: the empty URI canonicalises it, a fragment (an Id or an
// XPointer) writes it out, parses it again and canonicalises the part, and
// each Object of a template loads the document again after its Manifests.
// A template of many References to one large document would so cost the
// square of its size. The work of all of them together is bounded by a
// small multiple of the document instead, counted as the References are
// read, before the first is digested: 5080 when it is over.
#include <cstdint>

#include "xmldsig/XMLDSigDOMContext.h"

namespace xmldsig {

// Bytes each kind of work reads: a multiple of the document's for the
// same-document forms, a file's own size for a file the resolver reads
// from a reference folder (XMLDSigResolve.h, uriTarget);
// every Reference at least kReferenceLeastBytes.
// bench_gpki_xml_references measures a fragment of a 16 MiB document at
// some six times an URI="" Reference (written out and parsed again).
inline constexpr std::uint64_t kWholeDocumentPasses = 1;      // URI="" (or none)
inline constexpr std::uint64_t kFragmentPasses = 5;           // "#id", "#xpointer(...)"
inline constexpr std::uint64_t kEnvelopedFragmentPasses = 3;  // more with the enveloped-signature transform
inline constexpr std::uint64_t kObjectReloadPasses = 3;       // one Object of a template
inline constexpr std::uint64_t kReferenceLeastBytes = 4096;
// The bound: this many passes over the document, or over 1 MiB when it is
// smaller.
inline constexpr std::uint64_t kReferenceWorkPasses = 16;
inline constexpr std::uint64_t kReferenceWorkFloor = 1 << 20;

// What the digests of one template signature may cost as they are done,
// whatever the count above missed: the working tree may be far larger than
// the text the page sent (entities and default attributes expanded), and
// an XPointer may build strings of the whole document for each node it
// visits. All the work done for them is charged on one budget
// (platform/xmldom/WorkBudget.h): libxml2's blocks, every byte parsed,
// written out or canonicalised, the string values XPath's functions read
// and make, the files read. The budget is this many units per byte of the
// document, or of the floor when it is smaller; 5080 once it is over.
// The costliest templates the count admits, counted over those of
// bench_gpki_xml_references (whose BM_Shape rows show what the budget lets
// small templates of large trees cost): 16 URI="" References on an order document of 1 MiB spend 1 522
// units per byte, on one of 16 MiB 1 422, 3 by Id 735, 2 by Id with the
// enveloped-signature transform 772; one URI="" Reference 89.
inline constexpr std::uint64_t kReferenceBudgetPerByte = 1920;

// The work of a template signature's digests: the References of every
// Manifest, one reload per Object, and those of SignedInfo (only the first
// when firstOnly), against the signature's reference contexts and the
// document of `dom`. 0 or 5080; with 0, `budget` is the work budget of
// those digests (the document is measured once for both).
int checkTemplateReferenceWork(const XMLDSig_Signature* signature, XMLDSig_DOMContext* dom, bool firstOnly,
                               std::uint64_t& budget);

}  // namespace xmldsig
