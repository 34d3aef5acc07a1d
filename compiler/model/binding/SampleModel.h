//===- SampleModel.h - A small compiled model for the file tests ----------===//
//
// A model as the model build leaves it: the placeholder, an int8 input, an
// output, a weight (category 4, four dims), a bias (category 5), the
// register command words of the convolution's task; an InputOperator, a
// Conv with its parameter record, one register task and two address
// patches, and an OutputOperator with parameter bytes.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_MODEL_SAMPLEMODEL_H
#define QELV_MODEL_SAMPLEMODEL_H

#include "../lib/ModelBuild.h"
#include "../lib/ModelSchema.h"

#include <qelv/QELVModel.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cstring>
#include <memory>
#include <string>

namespace qelv {
namespace testing {

// Builds one tensor whose content is predictable: byte i holds pFill + i, cut to eight bits, so
// the weight made with 100 bytes from 7 runs from 7 to 106. pBytes is taken as given and not
// worked out from pDims. With pBytes 0 nothing is allocated and npuByteSize stays 0 until the
// caller sets it.
inline std::shared_ptr<QELVTensor> sampleTensor(const std::string& pName, uint8_t pCategory,
                                                uint8_t pType, std::vector<int32_t> pDims,
                                                size_t pBytes, uint8_t pFill) {
  auto t = std::make_shared<QELVTensor>();
  t->name = pName;
  t->category = pCategory;
  t->elemType = pType;
  t->dims = pDims;
  t->preLayoutDims = pDims;
  t->npuByteSize = static_cast<int32_t>(pBytes);
  if (pBytes) {
    t->allocate(pBytes, kCpuMemory, 0);
    for (size_t i = 0; i < pBytes; ++i)
      t->bytes()[i] = static_cast<uint8_t>(pFill + i);
  }
  return t;
}

inline std::shared_ptr<QELVModel> makeSampleModel(const std::string& pTarget) {
  auto model = std::make_shared<QELVModel>();
  model->target = pTarget;
  model->generation = qelv::parseTargetGeneration(pTarget);
  model->description = "a sample network";
  model->frameworkName = "onnx";
  model->targetPlatform = "zq1530";
  model->toolkitVersion = "1.4.0";
  model->customString = "custom";
  model->inputInfo = "unknown";
  model->outputInfo = "unknown";
  auto g = std::make_shared<QELVSubGraph>();
  // Takes index 0, so the pushes below give input 1, output 2, weight 3, bias 4 and command words
  // 5. The index lists of the sub-graph and its operators are written as literals and depend on
  // this order.
  g->tensors.push_back(std::make_shared<QELVTensor>());
  auto in = sampleTensor("input", kCategoryInput, 3, {1, 3, 8, 8}, 0, 0);
  in->attr2 = "layer";
  in->attr3 = "int8";
  in->scales = {0.5f};
  in->zeroPoints = {1};
  // Set by hand because the tensor was made without bytes, which left the size at 0.
  in->npuByteSize = 1024;
  g->tensors.push_back(in);
  auto out = sampleTensor("output", kCategoryOutput, 1, {1, 10}, 0, 0);
  // Starts where 1024 bytes counted from offset 0 end, which is the size given to the input.
  out->placementOffset = 1024;
  out->npuByteSize = 64;
  g->tensors.push_back(out);
  g->tensors.push_back(sampleTensor("conv.weight", kCategoryWeight, 3, {10, 3, 3, 3}, 100, 7));
  g->tensors.push_back(sampleTensor("conv.bias", kCategoryCoeff, 6, {10}, 40, 50));
  g->tensors.push_back(sampleTensor("", kCategoryRegCmd, 13, {}, 24, 90));
  g->inputs = {1};
  g->outputs = {2};
  g->normalizes.push_back(std::make_shared<QELVNormalize>());

  auto input = std::make_shared<QELVOperator>();
  input->type = "InputOperator";
  input->name = "InputOperator:input";
  input->outputs = {1};
  g->operators.push_back(input);
  auto conv = std::make_shared<QELVOperator>();
  conv->type = "Conv";
  conv->name = "Conv:conv";
  conv->executionTarget = kRunOnNpu;
  // Input, weight and bias by tensor index; the command words at index 5 are in no operator's
  // list.
  conv->inputs = {1, 3, 4};
  conv->outputs = {2};
  // The same code 1 selects the record here and labels it in setParams; the cast below holds only
  // while that code yields a ConvParamsT.
  auto params = makeOperatorParams(1);
  auto* rec = static_cast<fb::ConvParamsT*>(params.get());
  rec->AutoPad = "NOTSET";
  rec->KernelShape = {3, 3};
  rec->Pads = {1, 1, 1, 1};
  rec->Strides = {1, 1};
  rec->Dilations = {1, 1};
  conv->setParams(1, params);
  std::shared_ptr<QELVRegisterTask> task = createRegisterTask(pTarget, false);
  task->name = "conv";
  task->auxWord0 = 5;
  task->blockEnableMirror = 3;
  // Patches refer to tensors by name, so these strings must match the names given to sampleTensor
  // above.
  task->addAddressPatch("input", 0x5018, 1, 0, 0, 0, 0);
  task->addAddressPatch("conv.weight", 0x4020, 3, 16, 1, 2, 3);
  conv->regTasks.push_back(task);
  g->operators.push_back(conv);
  auto output = std::make_shared<QELVOperator>();
  output->type = "OutputOperator";
  output->name = "OutputOperator:output";
  output->inputs = {2};
  output->paramBytes = std::vector<uint8_t>(16, 0);
  output->paramBytes[0] = 5;
  g->operators.push_back(output);
  // serialize refuses a model without a sub-graph, and buildConfigText gives "null" unless there
  // is exactly one.
  model->subGraphs.push_back(g);
  return model;
}

} // namespace testing
} // namespace qelv

#endif
