//===- OperatorParams.cpp - Parameter records of compiled operators -------===//
//
// Every compiled operator carries its attributes into the model file either
// as a member of the table's parameter union (held natively by the
// QELVOperator) or as parameter bytes. fillOperatorParams() takes both from
// the IR operator; the pack and unpack helpers move a native record to and
// from its table.
//
//===----------------------------------------------------------------------===//
#include "ModelSchema.h"
#include "ModelBuild.h"

#include <onnc/IR/Compute/CustomOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/BackendServices.h>
#include <qelv/QELVOperator.h>

namespace qelv {

namespace {

/// Takes ownership of a native record of member pType.
std::shared_ptr<void> adopt(uint8_t pType, void* pRecord) {
  // A null record stays a null pointer, so no deleter is ever set up for it.
  if (!pRecord)
    return nullptr;
  // A void pointer has lost its type, so the deleter keeps the member number and hands it back at
  // the end. pType must be the member the record was created as; another number would run the
  // wrong destructor.
  return std::shared_ptr<void>(pRecord, [pType](void* pDead) {
    fb::OperatorParamsUnion holder;
    holder.type = static_cast<fb::OperatorParams>(pType);
    holder.value = pDead; // the holder's destructor deletes it by its type
  });
}

/// An empty table: unpacked as any member it gives that member's defaults.
const void* emptyTable() {
  // Built once, on the first call, and kept for the life of the program. The bytes are copied out
  // because the builder and its memory end with the lambda.
  static const std::vector<uint8_t> s_Buffer = [] {
    flatbuffers::FlatBufferBuilder builder;
    const auto start = builder.StartTable();
    // No field is added between StartTable and EndTable, so each field lookup finds nothing and
    // the generated accessors answer with the schema's default.
    builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
    return std::vector<uint8_t>(builder.GetBufferPointer(),
                                builder.GetBufferPointer() + builder.GetSize());
  }();
  // The result points into s_Buffer, which does not change after its initialisation, so callers
  // may keep the pointer.
  return flatbuffers::GetRoot<flatbuffers::Table>(s_Buffer.data());
}

// The range constructor converts element by element to 32 bits. An empty attribute gives an empty
// vector.
std::vector<int32_t> ints(const onnc::IntsAttr& pAttr) {
  return std::vector<int32_t>(pAttr.value().begin(), pAttr.value().end());
}
std::vector<float> floats(const onnc::FloatsAttr& pAttr) {
  return std::vector<float>(pAttr.value().begin(), pAttr.value().end());
}
// Narrows without a range check: the attribute has to fit 32 bits to keep its value.
int32_t int32(const onnc::IntAttr& pAttr) { return static_cast<int32_t>(pAttr.value()); }
float real(const onnc::FloatAttr& pAttr) { return static_cast<float>(pAttr.value()); }

// Appends exactly 8 bytes, lowest first, whatever the host's byte order: 0x0102 becomes 02 01 and
// six zero bytes. Callers with signed values widen them to int64_t first, so -1 becomes eight FF
// bytes.
void appendLe64(std::vector<uint8_t>& pBytes, uint64_t pValue) {
  for (int i = 0; i < 8; ++i)
    pBytes.push_back(static_cast<uint8_t>(pValue >> (8 * i)));
}

// Installs a record of defaults in pNpu and returns it for filling. The local shared_ptr ends
// here, so the raw pointer is valid just as long as pNpu holds the record. Rec must be the native
// type of member pType, since the cast from void checks nothing.
template <typename Rec> Rec* startRecord(QELVOperator& pNpu, uint8_t pType) {
  auto record = makeOperatorParams(pType);
  pNpu.setParams(pType, record);
  return static_cast<Rec*>(record.get());
}

// A template because the records share field names but are separate types; the convolution and
// both transposed forms come through here.
template <typename Rec, typename Op> void fillConvLike(Rec& pRec, const Op& pOp) {
  pRec.AutoPad = pOp.auto_pad.value();
  pRec.Dilations = ints(pOp.dilations);
  pRec.Group = int32(pOp.group);
  pRec.KernelShape = ints(pOp.kernel_shape);
  pRec.Pads = ints(pOp.pads);
  pRec.Strides = ints(pOp.strides);
}

// The transposed forms carry the plain convolution fields plus two lists about the output.
template <typename Rec, typename Op> void fillConvTransposeLike(Rec& pRec, const Op& pOp) {
  fillConvLike(pRec, pOp);
  pRec.OutputPadding = ints(pOp.output_padding);
  pRec.OutputShape = ints(pOp.output_shape);
}

template <typename Rec, typename Op> void fillRoiAlign(Rec& pRec, const Op& pOp) {
  pRec.Mode = pOp.mode.value();
  pRec.OutputHeight = int32(pOp.output_height);
  pRec.OutputWidth = int32(pOp.output_width);
  pRec.SamplingRatio = int32(pOp.sampling_ratio);
  pRec.SpatialScale = real(pOp.spatial_scale);
}

template <typename Rec, typename Op> void fillLrn(Rec& pRec, const Op& pOp) {
  pRec.Alpha = real(pOp.alpha);
  pRec.Beta = real(pOp.beta);
  pRec.Bias = real(pOp.bias);
  pRec.Size = int32(pOp.size);
}

// Shared by the mean, sum, max and min reductions, which differ in their member number but not in
// these fields.
template <typename Rec, typename Op> void fillReduce(Rec& pRec, const Op& pOp) {
  pRec.Axes = ints(pOp.axes);
  pRec.Keepdims = int32(pOp.keepdims);
}

template <typename Rec, typename Op> void fillArg(Rec& pRec, const Op& pOp) {
  pRec.Axis = int32(pOp.axis);
  pRec.Keepdims = int32(pOp.keepdims);
  pRec.SelectLastIndex = int32(pOp.select_last_index);
}

/// Member kinds whose record holds only the operator's axis.
template <typename Op, typename Rec>
bool fillAxis(const onnc::ComputeOperator& pOp, QELVOperator& pNpu, uint8_t pType) {
  // A mismatch returns before pNpu is touched, so calls can be chained with || until one kind
  // fits.
  if (!Op::isKind(&pOp))
    return false;
  startRecord<Rec>(pNpu, pType)->Axis = int32(static_cast<const Op&>(pOp).axis);
  return true;
}

// Expands to two nested ifs that leave op and rec in scope for the block that follows. KIND, REC
// and TYPE must describe the same member. A block has to end in return true, or the later kinds
// are tested as well; when no record could be made the block is skipped as if the kind had not
// matched.
#define QELV_PARAMS(KIND, REC, TYPE)                                                          \
  if (const auto* op = onnc::KIND::isKind(&pOp) ? static_cast<const onnc::KIND*>(&pOp) : nullptr) \
    if (auto* rec = startRecord<fb::REC>(pNpu, TYPE))

// Tests the operator's kind against one union member after another and fills the first that fits.
// The numbers are the members' positions in the generated parameter union, so they have to change
// together with the schema. False tells fillOperatorParams to try the byte forms instead.
bool fillRecord(const onnc::ComputeOperator& pOp, QELVOperator& pNpu) {
  const BackendServices& services = backendServices();
  // An operator that is not itself a Conv may still yield one through the fusedConv service, and
  // is then stored as member 1 like a plain Conv. The service may be uninstalled, and a null
  // answer lets the tests below go on.
  if (const onnc::Conv* conv = onnc::Conv::isKind(&pOp) ? static_cast<const onnc::Conv*>(&pOp)
                               : services.fusedConv ? services.fusedConv(pOp)
                                                    : nullptr) {
    fillConvLike(*startRecord<fb::ConvParamsT>(pNpu, 1), *conv);
    return true;
  }
  QELV_PARAMS(ConvTranspose, ConvTransposeParamsT, 2) {
    fillConvTransposeLike(*rec, *op);
    return true;
  }
  QELV_PARAMS(MaxPool, MaxPoolParamsT, 3) {
    rec->AutoPad = op->auto_pad.value();
    rec->CeilMode = int32(op->ceil_mode);
    rec->Dilations = ints(op->dilations);
    rec->KernelShape = ints(op->kernel_shape);
    rec->Pads = ints(op->pads);
    rec->StorageOrder = int32(op->storage_order);
    rec->Strides = ints(op->strides);
    return true;
  }
  QELV_PARAMS(AveragePool, AveragePoolParamsT, 5) {
    rec->AutoPad = op->auto_pad.value();
    rec->CeilMode = int32(op->ceil_mode);
    rec->CountIncludePad = int32(op->count_include_pad);
    rec->KernelShape = ints(op->kernel_shape);
    rec->Pads = ints(op->pads);
    rec->Strides = ints(op->strides);
    return true;
  }
  QELV_PARAMS(LeakyRelu, LeakyReluParamsT, 9) {
    rec->Alpha = real(op->alpha);
    return true;
  }
  QELV_PARAMS(BatchNormalization, BatchNormalizationParamsT, 17) {
    rec->Epsilon = real(op->epsilon);
    rec->Momentum = real(op->momentum);
    return true;
  }
  // The || stops at the first kind that fits, so one record at most is installed.
  if (fillAxis<onnc::Softmax, fb::SoftmaxParamsT>(pOp, pNpu, 18) ||
      fillAxis<onnc::Concat, fb::ConcatParamsT>(pOp, pNpu, 19))
    return true;
  QELV_PARAMS(Split, SplitParamsT, 20) {
    rec->Axis = int32(op->axis);
    rec->Split = ints(op->split);
    return true;
  }
  QELV_PARAMS(Transpose, TransposeParamsT, 25) {
    rec->Perm = ints(op->perm);
    return true;
  }
  if (fillAxis<onnc::Flatten, fb::FlattenParamsT>(pOp, pNpu, 24))
    return true;
  QELV_PARAMS(RoiAlign, RoiAlignParamsT, 27) {
    fillRoiAlign(*rec, *op);
    return true;
  }
  QELV_PARAMS(MaxUnpool, MaxUnpoolParamsT, 29) {
    rec->KernelShape = ints(op->kernel_shape);
    rec->Pads = ints(op->pads);
    rec->Strides = ints(op->strides);
    return true;
  }
  QELV_PARAMS(MaxRoiPool, MaxRoiPoolParamsT, 28) {
    rec->PooledShape = ints(op->pooled_shape);
    rec->SpatialScale = real(op->spatial_scale);
    return true;
  }
  QELV_PARAMS(Pad, PadParamsT, 30) {
    rec->Mode = op->mode.value();
    return true;
  }
  QELV_PARAMS(LRN, LRNParamsT, 31) {
    fillLrn(*rec, *op);
    return true;
  }
  QELV_PARAMS(DepthToSpace, DepthToSpaceParamsT, 32) {
    rec->Blocksize = int32(op->blocksize);
    rec->Mode = op->mode.value();
    return true;
  }
  QELV_PARAMS(SpaceToDepth, SpaceToDepthParamsT, 33) {
    rec->Blocksize = int32(op->blocksize);
    return true;
  }
  QELV_PARAMS(ReduceMean, ReduceMeanParamsT, 34) {
    fillReduce(*rec, *op);
    return true;
  }
  QELV_PARAMS(ReduceSum, ReduceSumParamsT, 35) {
    fillReduce(*rec, *op);
    return true;
  }
  // Same fields as LRN, but a member number of its own (58, not 31), so the two kinds stay
  // distinct in the model.
  QELV_PARAMS(cxLRN, cxLRNParamsT, 58) {
    fillLrn(*rec, *op);
    return true;
  }
  QELV_PARAMS(cxProposal, cxProposalParamsT, 57) {
    rec->BaseSize = int32(op->Base_size);
    rec->FeatStride = int32(op->Feat_stride);
    rec->ImageSize = ints(op->Image_size);
    rec->MinSize = int32(op->Min_size);
    rec->NmsThresh = real(op->nms_thresh);
    rec->PreNmsTopn = int32(op->Pre_nms_topn);
    rec->PostNmsTopn = int32(op->Post_nms_topn);
    rec->Ratio = floats(op->Ratio);
    rec->Scale = floats(op->Scale);
    return true; // From stays empty
  }
  // Filled like RoiAlign under a separate member number, 60 instead of 27.
  QELV_PARAMS(cxRoiAlign, cxRoiAlignParamsT, 60) {
    fillRoiAlign(*rec, *op);
    return true;
  }
  QELV_PARAMS(ReverseSequence, ReverseSequenceParamsT, 40) {
    rec->BatchAxis = int32(op->batch_axis);
    rec->TimeAxis = int32(op->time_axis);
    return true;
  }
  QELV_PARAMS(LpNormalization, LpNormalizationParamsT, 41) {
    rec->Axis = int32(op->axis);
    rec->P = int32(op->p);
    return true;
  }
  QELV_PARAMS(Resize, ResizeParamsT, 26) {
    rec->CoordinateTransformationMode = op->coordinate_transformation_mode.value();
    rec->CubicCoeffA = real(op->cubic_coeff_a);
    rec->ExcludeOutside = int32(op->exclude_outside);
    rec->ExtrapolationValue = real(op->extrapolation_value);
    rec->Mode = op->mode.value();
    rec->NearestMode = op->nearest_mode.value();
    return true;
  }
  QELV_PARAMS(ArgMax, ArgMaxParamsT, 51) {
    fillArg(*rec, *op);
    return true;
  }
  QELV_PARAMS(ArgMin, ArgMinParamsT, 52) {
    fillArg(*rec, *op);
    return true;
  }
  QELV_PARAMS(ReduceMax, ReduceMaxParamsT, 53) {
    fillReduce(*rec, *op);
    return true;
  }
  QELV_PARAMS(ReduceMin, ReduceMinParamsT, 54) {
    fillReduce(*rec, *op);
    return true;
  }
  QELV_PARAMS(cxReorg, cxReorgParamsT, 59) {
    rec->Stride = int32(op->stride);
    rec->Reverse = op->reverse.value();
    rec->From = op->from.value();
    return true;
  }
  if (fillAxis<onnc::cxSoftmax13, fb::cxSoftmax13ParamsT>(pOp, pNpu, 61) ||
      fillAxis<onnc::Gather, fb::GatherParamsT>(pOp, pNpu, 50))
    return true;
  QELV_PARAMS(cxPassThrough, cxPassThroughParamsT, 63) {
    rec->BlockHeight = int32(op->block_height);
    rec->BlockWidth = int32(op->block_width);
    return true;
  }
  QELV_PARAMS(cxLayerNorm, cxLayerNormParamsT, 62) {
    rec->ElementwiseAffine = int32(op->ElementwiseAffine);
    rec->Eps = real(op->Eps);
    rec->NormalizedShape = ints(op->NormalizedShape);
    return true;
  }
  QELV_PARAMS(InstanceNormalization, InstanceNormalizationParamsT, 56) {
    rec->Epsilon = real(op->epsilon);
    return true;
  }
  // 66 equals kMaxParamsType. A member with a higher number needs that constant raised too:
  // otherwise makeOperatorParams() returns null and the block is silently skipped.
  QELV_PARAMS(cxConvTransposePad, cxConvTransposePadParamsT, 66) {
    fillConvTransposeLike(*rec, *op);
    return true;
  }
  // The last candidate, so its false also means that no kind above matched.
  return fillAxis<onnc::LogSoftmax, fb::LogSoftmaxParamsT>(pOp, pNpu, 64);
}

#undef QELV_PARAMS

} // namespace

// Type 0 is the union's empty member and has no record. UnPack allocates the native record and
// adopt() gives it an owner that can delete it.
std::shared_ptr<void> unpackOperatorParams(const void* pTable, uint8_t pType) {
  if (!pTable || pType == 0 || pType > kMaxParamsType)
    return nullptr;
  return adopt(pType, fb::OperatorParamsUnion::UnPack(
                          pTable, static_cast<fb::OperatorParams>(pType), nullptr));
}

// Unpacking an empty table takes the defaults from the schema itself, so no second list of them
// has to be kept in step here. Type 0 and types above the maximum give null, as in
// unpackOperatorParams().
std::shared_ptr<void> makeOperatorParams(uint8_t pType) {
  return unpackOperatorParams(emptyTable(), pType);
}

flatbuffers::Offset<void> packOperatorParams(flatbuffers::FlatBufferBuilder& pBuilder,
                                             uint8_t pType, const void* pRecord) {
  // Offset 0 is how FlatBuffers writes an absent table.
  if (!pRecord || pType == 0 || pType > kMaxParamsType)
    return 0;
  // The holder only borrows the record for the call to Pack. It must be emptied before it goes out
  // of scope, or its destructor would delete a record that the caller still owns. An exception
  // from Pack would skip that step.
  fb::OperatorParamsUnion holder;
  holder.type = static_cast<fb::OperatorParams>(pType);
  holder.value = const_cast<void*>(pRecord);
  const flatbuffers::Offset<void> result = holder.Pack(pBuilder);
  holder.value = nullptr; // the record stays with its owner
  holder.type = fb::OperatorParams_NONE;
  return result;
}

// Tries the union record first, then the byte forms; custom attributes come last and replace
// earlier bytes. The result is 0 on every path, so an operator without parameters is not an error.
int fillOperatorParams(const onnc::ComputeOperator& pOp, QELVOperator& pNpu) {
  if (!fillRecord(pOp, pNpu)) {
    std::vector<uint8_t> bytes;
    bool haveBytes = true;
    // An LSTM without has_dropout falls through to the branches below.
    if (onnc::cxLSTM::isKind(&pOp) && static_cast<const onnc::cxLSTM&>(pOp).has_dropout.value()) {
      // The bytes are the dimensions of output 0, 8 bytes each: a shape of 1, 8, 16 gives 24
      // bytes. Without an output the list stays empty but is still stored.
      const onnc::Value* out = pOp.getNumOfOutputs() ? pOp.getOutput(0) : nullptr;
      if (out)
        for (int64_t d : static_cast<const onnc::Tensor*>(out)->getDimensions())
          appendLe64(bytes, static_cast<uint64_t>(d));
    } else if (onnc::cxAfterProc::isKind(&pOp)) {
      // The stored order differs from the array's: params 10, 11, 12, 13, 14, 15 are written as
      // 10, 12, 13, 11, 14, 15, making 48 bytes. A reader of the bytes depends on this order.
      const int32_t* p = static_cast<const onnc::cxAfterProc&>(pOp).params;
      for (int i : {0, 2, 3, 1, 4, 5})
        appendLe64(bytes, static_cast<uint64_t>(static_cast<int64_t>(p[i])));
    } else if (onnc::OutputOperator::isKind(&pOp)) {
      // Two words of 8 bytes, sign-extended, 16 bytes in total.
      const auto& out = static_cast<const onnc::OutputOperator&>(pOp);
      appendLe64(bytes, static_cast<uint64_t>(static_cast<int64_t>(out.word0)));
      appendLe64(bytes, static_cast<uint64_t>(static_cast<int64_t>(out.word1)));
    } else if (!fillFusedParamBytes(pOp, bytes)) {
      // Leaves paramBytes as it was, whereas an empty list with haveBytes set would overwrite it.
      haveBytes = false;
    }
    if (haveBytes)
      pNpu.paramBytes = bytes;
  }
  // Stands outside the branch above, so it also runs for an operator that already has a record or
  // bytes.
  if (onnc::CustomOperator::isKind(&pOp)) {
    // Null or empty attributes write nothing. Otherwise they must form a JSON object, because
    // to_bson throws for any other top-level value.
    const nlohmann::json& attrs = static_cast<const onnc::CustomOperator&>(pOp).attributes;
    if (!attrs.is_null() && !attrs.empty())
      pNpu.paramBytes = nlohmann::json::to_bson(attrs);
  }
  return 0;
}

} // namespace qelv
