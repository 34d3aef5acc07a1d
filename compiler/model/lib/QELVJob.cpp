//===- QELVJob.cpp - A compiled model laid out for the NPU ----------------===//
//
// Set-up, the command buffer with its task records, and the rebinding of
// tensors with the address updates of their commands.
//
// Command buffer: one segment per task (or per chunk of a task's auxiliary
// commands, such as a look-up table): its n command words, then the chain
// address (register 0x0010: where the next segment starts), the chain
// amount (register 0x0014), the constant word 0x0041000000000000 and the
// block-enable word (register 0xF008), zeros up to a multiple of 8 words.
// Task record (40 bytes): flags, op id, enable mask, interrupt mask,
// interrupt clear 0x1FFFF, int status, command count, command offset (in
// 8-byte units of its command tensor), command address (u64).
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVJob.h>
#include <qelv/common/LittleEndian.h>

#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVDevice.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/regtask/RegCommand.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <poll.h>
#include <unistd.h>

namespace qelv {

namespace {

/// Words of a segment of n commands (with its chain words).
uint64_t segmentWords(uint64_t pCommands) { return (pCommands + 11) & ~uint64_t(7); }

/// 3 << 2k when the mask shifted right by 2k is exactly 3, else 0.
uint32_t reduceOpEnableMask(uint32_t pMask) {
  // Finds the highest pair of set bits when it sits on an even position; lower bits are dropped.
  // 0x3F shifted by 4 is 3, giving 0x30. 0x18 passes through 6 and 1 but never 3, giving 0.
  for (int k = 0; k < 16; ++k)
    if ((pMask >> (2 * k)) == 3)
      return 3u << (2 * k);
  return 0;
}

/// The register the chaining commands write (0x0010 where the generation
/// names none).
uint16_t chainRegister(QELVRegisterTask* pTask) {
  // A missing register task and a generation that reports 0 both end at the default, so the result
  // is never 0. offsetReg0010Values() relies on that to pass over zero padding words.
  const uint16_t r = pTask ? static_cast<uint16_t>(pTask->getReg0010Address()) : 0;
  return r ? r : 0x0010;
}

} // namespace

QELVJob::QELVJob() = default;
QELVJob::~QELVJob() = default;
QELVJobV2::~QELVJobV2() = default;

// Four targets share the base job and V2 has its own class. An unknown target is logged and gives
// null, which the caller has to check.
std::shared_ptr<QELVJob> createJob(uint32_t pTargetType) {
  switch (pTargetType) {
  case kTargetLite:
  case kTargetT3Device:
  case kTargetT3:
  case kTargetT4: return std::make_shared<QELVJob>();
  case kTargetV2: return std::make_shared<QELVJobV2>();
  default:
    QELV_LOG_E("Meet unsupported target type: %#x", pTargetType);
    return nullptr;
  }
}

// Prepares what the later steps read: regTask supplies register addresses, hwConfig the width for
// the chain amounts, and subGraphs is the list that the rebinding methods walk.
int32_t QELVJob::initFromModel(const std::shared_ptr<QELVModel>& pModel,
                               const SubGraphList& pSubGraphs) {
  // Without a device the job is still set up, and deviceInfo keeps its earlier content.
  if (std::unique_ptr<QELVDevice>& device = QELVDevice::getInstance())
    device->query(1, &deviceInfo);
  // A model that records no version (0) is treated as built by the current compiler.
  modelVersion = static_cast<int32_t>(pModel->compilerVersion ? pModel->compilerVersion
                                                              : kCompilerVersionNumber);
  regTask = createRegisterTask(pModel->generation, true);
  subGraphs = pSubGraphs;
  hwConfig.emplace(pModel->target);
  return 0;
}

// ---------------------------------------------------------------- commands
int32_t QELVJob::buildTaskCommandBuffers(const SubGraphList& pSubGraphs) {
  // The most entries one auxiliary chunk may hold.
  const uint64_t limit = targetType() == kTargetLite ? 1024 : 65536;
  uint64_t commandBytes = 0, taskBytes = 0;
  for (const auto& graph : pSubGraphs)
    for (const auto& op : graph->operators)
      for (const auto& task : op->regTasks) {
        // auxWord1 is the index of the auxiliary tensor. Read as signed, so 0 and values with the
        // top bit set mean that the task has none.
        if (static_cast<int32_t>(task->auxWord1) >= 1) {
          const uint64_t e = graph->tensors.at(task->auxWord1)->size / 8;
          // Division rounded up, with 0 chunks for an empty tensor. With a limit of 1024, 2052
          // entries need 3 chunks of 684.
          const uint64_t k = e ? (e - 1) / limit + 1 : 0;
          // For those 3 chunks segmentWords(684) is 688, so they take 3 * 688 * 8 = 16512 bytes of
          // commands and 120 bytes of records.
          commandBytes += k ? k * segmentWords(e / k) * 8 : 0;
          taskBytes += 40 * k;
        }
        // auxWord0 is the index of the task's own command tensor. It is required: at() throws for
        // an index out of range.
        const uint64_t n = graph->tensors.at(task->auxWord0)->size / 8;
        // The four closing words are counted in before rounding up to 8: 4 commands take 8 words,
        // 5 take 16.
        commandBytes += segmentWords(n) * 8;
        taskBytes += 40;
      }
  // A model without tasks leaves both buffers unset; submitBatch() then counts 0 records.
  if (commandBytes == 0 && taskBytes == 0)
    return 0;

  commandBuffer = std::make_shared<QELVTensor>();
  taskBuffer = std::make_shared<QELVTensor>();
  // Both allocations are attempted. The combined value shows that something failed, but it need
  // not be one particular error code.
  const int32_t rc = commandBuffer->allocate(commandBytes, kCpuMemory, 0) |
                     taskBuffer->allocate(taskBytes, kCpuMemory, 0);
  if (rc != 0)
    return rc;
  // The zeros are needed: endSegment writes neither the padding words nor the record's flags and
  // int status.
  std::memset(commandBuffer->bytes(), 0, commandBytes);
  std::memset(taskBuffer->bytes(), 0, taskBytes);

  uint64_t* words = reinterpret_cast<uint64_t*>(commandBuffer->bytes());
  uint8_t* records = taskBuffer->bytes();
  const uint64_t base = commandBuffer->deviceAddress;
  const int32_t width = hwConfig ? hwConfig->atom_bits : 128;
  const uint16_t chain = chainRegister(regTask.get());
  uint64_t cursor = 0;           ///< next free word
  uint64_t* pending = nullptr;   ///< chain words of the previous segment
  // Number of the next task record. It runs on across graphs and chunks and is also the key of
  // reuseInfo, which submitBatch() looks up by its start task.
  int32_t t = 0;

  // Fills the previous segment's chain words, as the next segment's address and length are known
  // only now. After a first segment of 100 commands (104 words), pending[0] gets base + 832. Must
  // run before endSegment, which moves both cursor and pending.
  auto startSegment = [&](uint64_t pCommands) {
    if (pending) {
      pending[0] = encodeRegCommand(static_cast<uint32_t>(base + cursor * 8), chain);
      pending[1] = encodeRegCommand(static_cast<uint32_t>(computeRegAmount(
                                        static_cast<int32_t>(pCommands), width)),
                                    0x0014);
    }
  };
  // Closes the segment at cursor, writes its task record and moves on to the next free word.
  auto endSegment = [&](uint64_t pCommands, uint32_t pEnable, uint32_t pInterrupt,
                        uint32_t pOffset, int32_t pOpId) {
    uint64_t* seg = words + cursor;
    // Address and amount start as 0. The next startSegment replaces them, so in the last segment
    // they stay 0 and end the chain.
    seg[pCommands] = encodeRegCommand(0, chain);
    seg[pCommands + 1] = encodeRegCommand(0, 0x0014);
    seg[pCommands + 2] = makeFixedRegCommand();
    seg[pCommands + 3] = encodeRegCommand(pEnable, 0xF008);
    uint8_t* r = records + 40 * static_cast<uint64_t>(t);
    putLe32(r + 4, static_cast<uint32_t>(pOpId));
    putLe32(r + 8, pEnable);
    putLe32(r + 12, pInterrupt);
    putLe32(r + 16, 0x1FFFF);
    putLe32(r + 24, static_cast<uint32_t>(pCommands));
    putLe32(r + 28, pOffset);
    // The record holds the full 64-bit address, while the chain command has room for 32 bits.
    putLe64(r + 32, base + cursor * 8);
    pending = seg + pCommands;
    cursor += segmentWords(pCommands);
    ++t;
  };

  // Address 0 means that there is no such register. The comparisons below test for it first, so
  // that an entry for register 0 is not matched by accident.
  const uint16_t reg5018 = static_cast<uint16_t>(regTask ? regTask->getReg5018Address() : 0);
  const uint16_t reg4020 = static_cast<uint16_t>(regTask ? regTask->getReg4020Address() : 0);
  QELVRegisterTask* rt = regTask.get();
  // The position in this array is the slot in ArgbRefs::refs, so the order must not change on one
  // side alone; slot 5 is also read by position below.
  const uint16_t argbRegs[7] = {
      static_cast<uint16_t>(rt ? rt->getReg1020Address() : 0), static_cast<uint16_t>(rt ? rt->getReg100CAddress() : 0),
      static_cast<uint16_t>(rt ? rt->getReg1018Address() : 0), static_cast<uint16_t>(rt ? rt->getReg107CAddress() : 0),
      static_cast<uint16_t>(rt ? rt->getReg1080Address() : 0), static_cast<uint16_t>(rt ? rt->getReg1070Address() : 0),
      static_cast<uint16_t>(rt ? rt->getReg1044Address() : 0)};
  // Here too the position is the slot, this time in NormalizeRefs::refs.
  const uint16_t normRegs[9] = {
      static_cast<uint16_t>(rt ? rt->getReg104CAddress() : 0), static_cast<uint16_t>(rt ? rt->getReg1050Address() : 0),
      static_cast<uint16_t>(rt ? rt->getReg1054Address() : 0), static_cast<uint16_t>(rt ? rt->getReg1058Address() : 0),
      static_cast<uint16_t>(rt ? rt->getReg105CAddress() : 0), static_cast<uint16_t>(rt ? rt->getReg1180Address() : 0),
      static_cast<uint16_t>(rt ? rt->getReg106CAddress() : 0), static_cast<uint16_t>(rt ? rt->getReg108CAddress() : 0),
      static_cast<uint16_t>(rt ? rt->getReg1094Address() : 0)};
  const uint16_t reg1040 = static_cast<uint16_t>(rt ? rt->getReg1040Address() : 0);
  const uint16_t reg1070 = argbRegs[5];

  for (const auto& graph : pSubGraphs) {
    // Counts within one graph and starts again at 0 in the next, so a record's op id is a position
    // in its own graph's operator list.
    int32_t opId = 0;
    for (const auto& op : graph->operators) {
      // The model inputs this operator reads. References for input conversion are kept under the
      // input's name, so they are recorded further down only when there is exactly one.
      std::vector<const QELVTensor*> modelInputs;
      for (int32_t in : op->inputs) {
        const auto& tensor = graph->tensors.at(static_cast<size_t>(in));
        if (tensor && tensor->category == kCategoryInput)
          modelInputs.push_back(tensor.get());
      }
      int32_t chunks = 0;
      for (const auto& task : op->regTasks) {
        // The auxiliary chunks are laid out before the task's own commands, so the chain reaches
        // them first.
        if (static_cast<int32_t>(task->auxWord1) >= 1) {
          QELVTensor& aux = *graph->tensors.at(task->auxWord1);
          auto* entries = reinterpret_cast<RegEntry*>(aux.bytes());
          const uint64_t e = aux.size / 8;
          // The same chunk count as in the sizing pass, on which the buffer sizes rest.
          const uint64_t k = e ? (e - 1) / limit + 1 : 0;
          const uint64_t p = k ? e / k : 0;
          for (uint64_t chunk = 0; chunk < k; ++chunk) {
            const uint64_t j0 = chunk * p;
            startSegment(p);
            for (uint64_t i = 0; i < p; ++i) {
              RegEntry& entry = entries[j0 + i];
              // These two registers receive the command buffer's device address, unknown until the
              // allocation. The entry is changed in the tensor itself, so tensor and command
              // buffer agree.
              if ((reg5018 && entry.reg == reg5018) || (reg4020 && entry.reg == reg4020))
                entry.value = static_cast<uint32_t>(base);
              words[cursor + i] = encodeRegEntry(entry);
            }
            // The offset counts 8-byte units in the tensor's buffer: chunk 1 of 684 entries in a
            // tensor at byte 64 starts at 684 + 8 = 692.
            endSegment(p, 0x18, 0x300, static_cast<uint32_t>(j0 + aux.offset / 8), opId);
            ++chunks;
          }
        }

        QELVTensor& cmds = *graph->tensors.at(task->auxWord0);
        auto* entries = reinterpret_cast<RegEntry*>(cmds.bytes());
        const uint64_t n = cmds.size / 8;
        std::map<uint32_t, const PatchRecord*> patches;
        // Indexed by register for the lookup below. The pointers lead into task->patches, which
        // must stay unchanged during the loop; of two records for one register, the later wins.
        for (const auto& entry : task->patches)
          patches[static_cast<uint32_t>(entry.second.reg)] = &entry.second;
        startSegment(n);
        // Bit 1 of the enable mask marks the tasks for which conversion and reuse references are
        // collected.
        const bool readsInput = (task->opEnableMask & 2) != 0;
        ArgbRefs argb;
        NormalizeRefs norm;
        CommandRef reuse;
        for (uint64_t i = 0; i < n; ++i) {
          // A reference keeps both this entry and its encoded word, so that later updates change
          // the two together. It points into the tensor's present memory, so the tensor must not
          // move to another buffer while references are in use.
          RegEntry& entry = entries[i];
          uint64_t* word = words + cursor + i;
          *word = encodeRegEntry(entry);
          auto patch = patches.find(entry.reg);
          // The entry takes a tensor's address. It is filed under the tensor's name with its
          // offset: a value of 0x1000 and a later address of 0x10000 give 0x11000.
          if (patch != patches.end()) {
            const auto& named = graph->tensors.at(static_cast<size_t>(patch->second->tensorIndex));
            addressInfo[named->name].push_back({patch->second->value, {&entry, word}});
          }
          if (!readsInput)
            continue;
          // An entry fills one slot at most, and the first list goes before the second. If a
          // register is written twice in a task, the later entry replaces the earlier one in the
          // slot.
          if (modelInputs.size() == 1) {
            bool stored = false;
            for (int r = 0; r < 7 && !stored; ++r)
              if (argbRegs[r] && entry.reg == argbRegs[r]) {
                argb.refs[r] = {&entry, word};
                // The start coordinates are not in the register value; they come from the patch
                // record of the same register.
                if (entry.reg == reg1070 && patch != patches.end()) {
                  argb.startX = patch->second->a;
                  argb.startY = patch->second->b;
                  argb.startZ = patch->second->c;
                }
                stored = true;
              }
            for (int r = 0; r < 9 && !stored; ++r)
              if (normRegs[r] && entry.reg == normRegs[r]) {
                norm.refs[r] = {&entry, word};
                stored = true;
              }
          }
          // Does not depend on the number of model inputs, unlike the two lists above.
          if (reg1040 && entry.reg == reg1040)
            reuse = {&entry, word};
        }
        if (readsInput) {
          if (modelInputs.size() == 1) {
            argbInfo[modelInputs.front()->name].push_back(argb);
            normalizeInfo[modelInputs.front()->name].push_back(norm);
          }
          // Must come before endSegment, which advances t to the next record.
          reuseInfo[t] = reuse;
        }
        endSegment(n, task->blockEnableMirror, reduceOpEnableMask(task->emitMask),
                   static_cast<uint32_t>(cmds.offset / 8), opId);
      }
      // Auxiliary records that come on top of the operator's own tasks.
      op->extraTaskCount = chunks;
      ++opId;
    }
  }
  // Comes last, because startSegment still writes into earlier segments while later ones are laid
  // out.
  syncTensorMemory(*taskBuffer);
  syncTensorMemory(*commandBuffer);
  return 0;
}

// Moves the chain addresses after the command buffer's device address has shifted by pAmount.
// Without a buffer there is nothing to do and the result is 0.
int32_t QELVJob::offsetReg0010Values(uint32_t pAmount) {
  if (!commandBuffer || !commandBuffer->bytes())
    return 0;
  const uint16_t chain = chainRegister(regTask.get());
  auto* words = reinterpret_cast<uint64_t*>(commandBuffer->bytes());
  for (uint64_t i = 0; i < commandBuffer->size / 8; ++i)
    if ((words[i] & 0xFFFF) == chain)
      words[i] += static_cast<uint64_t>(pAmount) * 65536;
  return 0;
}

// Returns the number of tasks done; less than pCount means that a batch failed. With noWait, a
// task counts as soon as it is submitted.
int32_t QELVJob::submitTasks(int32_t pStart, int32_t pCount, bool pRequestFlag4) {
  const uint32_t flags = (submitFlag1 ? 1 : 0) | (submitFlag4 && pRequestFlag4 ? 4 : 0) |
                         (useInFence ? 8 : 0) | (submitFlag16 ? 16 : 0) | (noWait ? 2 : 0);
  // Rounded up to batches of at most 4095: 5000 tasks become 4095 and 905. A count of 0 gives no
  // batch.
  const int32_t batches = (pCount + 4094) / 4095;
  int32_t total = 0, start = pStart, left = pCount;
  for (int32_t b = 0; b < batches && left > 0; ++b) {
    const int32_t number = std::min(left, 4095);
    const int32_t done = submitBatch(start, number, flags);
    total += done;
    // A short batch ends the run, since later tasks may need the results of the missing ones. Its
    // partial count is already in total.
    if (done != number)
      break;
    start += done;
    left -= done;
  }
  return total;
}

// Fills the 104-byte submit record, hands it to the device and returns how many tasks ran. Fields
// that are not set here stay 0.
int32_t QELVJob::submitBatch(int32_t pStart, int32_t pNumber, uint32_t pFlags) {
  uint8_t record[104] = {0};
  putLe32(record, pFlags);
  // 30 per task but at least 6000: 100 tasks get 6000, 300 get 9000. The fence wait below uses the
  // same figure in milliseconds.
  putLe32(record + 4, static_cast<uint32_t>(std::max(30 * pNumber, 6000)));
  putLe32(record + 8, static_cast<uint32_t>(pStart));
  putLe32(record + 12, static_cast<uint32_t>(pNumber));
  putLe64(record + 24, taskBuffer ? reinterpret_cast<uint64_t>(taskBuffer->memObject) : 0);
  putLe32(record + 56, static_cast<uint32_t>(coreMask));
  // The field at byte 60 works both ways: it passes in the fence to wait for, or -1, and brings
  // back the output fence.
  const int32_t fence = (pFlags & 8) ? inFenceFd : -1;
  putLe32(record + 60, static_cast<uint32_t>(fence));
  const int32_t total = taskBuffer ? static_cast<int32_t>(taskBuffer->size / 40) : 0;
  if (pStart >= total) {
    QELV_LOG_E("failed to submit!, invalid task start: %d", pStart);
    return 0;
  }
  // Clears bits 12 and 13 of the batch's first task, so that it does not count on data or weights
  // left by a task before it. Tasks further on in the batch keep their setting. regTask serves
  // only to take the register value apart and put it together again.
  auto reuse = reuseInfo.find(pStart);
  if (reuse != reuseInfo.end() && reuse->second.entry && regTask) {
    regTask->setReg1040Raw(reuse->second.entry->value, 0);
    regTask->setReg1040Bits12_1(0);
    regTask->setReg1040Bits13_1(0);
    if (updateCommandValue(reuse->second, regTask->getReg1040Raw()) != 0) {
      QELV_LOG_E("failed to update data and weight reuse!");
      return 0;
    }
  }
  std::unique_ptr<QELVDevice>& device = QELVDevice::getInstance();
  // With no device the call counts as failed, and the counter read below is still 0.
  const int rc = device ? device->submit(record) : -1;
  if (rc == 0) {
    int32_t fd;
    std::memcpy(&fd, record + 60, 4);
    outFenceFd = fd;
    // Without a fence there is nothing to wait for. In no-wait mode the descriptor stays open in
    // outFenceFd for whoever waits on it.
    if (fd < 0 || (pFlags & 2))
      return pNumber;
    const int32_t wait = pollFence(fd, std::max(30 * pNumber, 6000));
    ::close(fd);
    if (wait != 0) {
      QELV_LOG_E("failed to sync wait, errno: %s", std::strerror(errno));
      return 0;
    }
    return pNumber;
  }
  // The submission failed. The counter at byte 16 tells how many tasks of this batch had run.
  int32_t counter;
  std::memcpy(&counter, record + 16, 4);
  // A failed batch cannot have run in full, so such a counter is not used and nothing is reported
  // as done.
  if (counter >= pNumber) {
    QELV_LOG_E("failed to submit!, invalid run task counter: %d >= %d", counter, pNumber);
    return 0;
  }
  // The first task that did not finish: start 10 and counter 3 lead to record 13, at byte 520. Its
  // op id and int status go into the message.
  if (pStart + counter < total) {
    const uint8_t* r = taskBuffer->bytes() + 40 * static_cast<uint64_t>(pStart + counter);
    int32_t opId, status;
    std::memcpy(&opId, r + 4, 4);
    std::memcpy(&status, r + 20, 4);
    // Kept when the op id does not fall within the first graph's operator list.
    std::string name = "Unknown";
    if (!subGraphs.empty() && opId >= 0 &&
        static_cast<size_t>(opId) < subGraphs.front()->operators.size())
      name = subGraphs.front()->operators[opId]->name;
    QELV_LOG_E("failed to submit!, op id: %d, op name: %s, flags: %#x, task start: %d, task "
               "number: %d, run task counter: %d, int status: %#x",
               opId, qelv::quoted(name).c_str(), pFlags, pStart, pNumber, counter, status);
    // The tasks before the failing one count as done; submitTasks() adds them and stops.
    return counter;
  }
  QELV_LOG_E("failed to submit!, invalid task index: %d", pStart + counter);
  return 0;
}

// Returns 0 once the fence has signalled, otherwise -1 with errno set for the caller's message.
int32_t QELVJob::pollFence(int32_t pFd, int32_t pTimeoutMs) {
  // poll() ignores negative descriptors and would just sit out the timeout.
  if (pFd < 0) {
    errno = EINVAL;
    return -1;
  }
  struct pollfd p = {pFd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, pTimeoutMs);
    if (r == 0) {
      errno = ETIME;
      return -1;
    }
    if (r < 0) {
      // An interrupted wait is repeated with the full timeout, so the total wait can be longer
      // than pTimeoutMs.
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return -1;
    }
    break;
  }
  // poll() reports these conditions through revents with a positive result, even though only
  // POLLIN was requested.
  if (p.revents & (POLLERR | POLLNVAL)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- tensors
int32_t QELVJob::updateCommandValue(const CommandRef& pRef, uint32_t pValue, uint32_t pTargetType) {
  // A reference that was never filled is refused. buildTaskCommandBuffers() stores such references
  // when a task does not write the register.
  if (!pRef.entry || !pRef.word)
    return -1;
  // Entry and encoded word change together; the word keeps its register and takes the new value.
  pRef.entry->value = pValue;
  *pRef.word = setRegCommandValue(*pRef.word, pValue);
  (void)pTargetType;
  return 0;
}

int32_t QELVJob::updateCommandValue(const CommandRef& pRef, uint32_t pValue) const {
  const int32_t rc = updateCommandValue(pRef, pValue, targetType());
  // On T3 the whole command buffer is synchronised after each change; for other targets nothing is
  // synchronised here.
  if (rc == 0 && targetType() == kTargetT3 && commandBuffer)
    if (std::unique_ptr<QELVDevice>& device = QELVDevice::getInstance())
      device->syncMemory(commandBuffer->data, static_cast<int32_t>(commandBuffer->offset),
                         commandBuffer->size);
  return rc;
}

// Writes the new address into each command recorded for the name, plus that command's own offset.
// -1 also means that no command refers to the tensor, which some callers accept. If an update
// fails, the earlier ones remain.
int32_t QELVJob::updateTensorAddress(const std::string& pName, uint32_t pAddress) {
  auto it = addressInfo.find(pName);
  if (it == addressInfo.end())
    return -1;
  for (const AddressRef& ref : it->second) {
    const int32_t rc = updateCommandValue(ref.ref, pAddress + static_cast<uint32_t>(ref.offset));
    if (rc != 0) {
      QELV_LOG_E("failed to update tensor addr!, tensor name: %s", qelv::quoted(pName).c_str());
      return rc;
    }
  }
  return 0;
}

// Like updateTensorAddress(), but for several batches whose rows are padded in memory: commands of
// batch b move by a further b * extra bytes.
int32_t QELVJob::updateTensorAddressBatched(const std::string& pName, int32_t pAddress,
                                            const int32_t pShape[4], int32_t pRowStride,
                                            int32_t pRowCount) {
  auto it = addressInfo.find(pName);
  if (it == addressInfo.end())
    return -1;
  const std::vector<AddressRef>& refs = it->second;
  const int32_t n = std::max(pShape[0], 1);
  // Padding bytes per batch. For shape 2, 16, 10, 10 with stride 16 and 10 rows: (160 - 100) * 16
  // = 960, where 100 is already a multiple of 4. A single batch needs none.
  const int64_t extra =
      n > 1 ? (int64_t(pRowStride) * pRowCount - ((int64_t(pShape[2]) * pShape[3] + 3) & ~int64_t(3))) *
                  pShape[1]
            : 0;
  // References come in runs that begin at offset 0; this counts the length of the first run.
  int32_t group = 1;
  for (size_t i = 1; i < refs.size() && refs[i].offset != 0; ++i)
    ++group;
  // References per batch, at least 1. Offsets 0, 100, 200, 300 with 2 batches give 2 each, so the
  // loop assigns batches 0, 0, 1, 1.
  const int32_t per = std::max(group / n, 1);
  int32_t k = 0;
  for (const AddressRef& ref : refs) {
    int32_t batch = 0;
    // Offset 0 opens a new run and therefore belongs to batch 0 again.
    if (ref.offset == 0) {
      k = 1;
    } else {
      batch = k / per;
      ++k;
    }
    const int64_t value = int64_t(pAddress) + ref.offset + batch * extra;
    if (updateCommandValue(ref.ref, static_cast<uint32_t>(value)) != 0) {
      QELV_LOG_E("failed to update tensor addr!, tensor name: %s", qelv::quoted(pName).c_str());
      return -1;
    }
  }
  return 0;
}

namespace {

/// Binds pTensor to the region as NPU memory at pOffset.
int32_t bindToRegion(QELVTensor& pTensor, void* pHandle, uint64_t pDeviceAddress, int32_t pOffset,
                     uint64_t pSize, int32_t pFd) {
  return pTensor.attachNpuBuffer(pHandle, pSize, static_cast<uint64_t>(pOffset), pFd,
                                 pDeviceAddress, 0);
}

// Copies a tensor's description without its storage: data, size, offset, memory kind, descriptor
// and device address are left for the caller to set. A field added to QELVTensor has to be added
// here if copies need it.
std::shared_ptr<QELVTensor> copyRecord(const QELVTensor& pFrom) {
  auto t = std::make_shared<QELVTensor>();
  t->elemType = pFrom.elemType;
  t->layout = pFrom.layout;
  t->category = pFrom.category;
  t->dims = pFrom.dims;
  t->preLayoutDims = pFrom.preLayoutDims;
  t->name = pFrom.name;
  t->attr2 = pFrom.attr2;
  t->attr3 = pFrom.attr3;
  t->floatList1 = pFrom.floatList1;
  t->floatList2 = pFrom.floatList2;
  t->scales = pFrom.scales;
  t->zeroPoints = pFrom.zeroPoints;
  t->npuByteSize = pFrom.npuByteSize;
  t->placementOffset = pFrom.placementOffset;
  t->compressed = pFrom.compressed;
  t->blockDataSizes = pFrom.blockDataSizes;
  t->blockOffsets = pFrom.blockOffsets;
  t->blockHeaderSizes = pFrom.blockHeaderSizes;
  t->planeAlign = pFrom.planeAlign;
  t->widthAlign = pFrom.widthAlign;
  t->modelFileMode = pFrom.modelFileMode;
  t->ownsBuffer = 0;
  return t;
}

} // namespace

// Places input, output and internal tensors in one region. Slots get copies, so other holders of
// the original tensors see no change. On failure the slots handled so far stay replaced.
int32_t QELVJob::bindInternalTensors(void* pHandle, uint64_t pDeviceAddress, int32_t pBase,
                                     int32_t pFd) {
  for (const auto& graph : subGraphs)
    for (auto& slot : graph->tensors) {
      // A range test, which depends on the numeric order of the category constants.
      if (!slot || slot->category < kCategoryInput || slot->category > kCategoryInternal)
        continue;
      std::shared_ptr<QELVTensor> copy = copyRecord(*slot);
      const int32_t offset = slot->placementOffset + pBase;
      if (int32_t rc = bindToRegion(*copy, pHandle, pDeviceAddress, offset,
                                    static_cast<uint64_t>(slot->npuByteSize), pFd))
        return rc;
      // The result is ignored on purpose of the lookup: a tensor that no command names gives -1
      // and still needs its binding.
      updateTensorAddress(slot->name, static_cast<uint32_t>(offset + pDeviceAddress));
      slot = copy;
    }
  return 0;
}

// Moves weights and coefficients into the region and points their commands there. Unlike
// bindInternalTensors(), it rebinds the existing tensor objects.
int32_t QELVJob::uploadPackedTensors(void* pHost, uint64_t pDeviceAddress, int32_t pBase,
                                     int32_t pFd) {
  for (const auto& graph : subGraphs)
    for (auto& t : graph->tensors) {
      if (!t || (t->category != kCategoryWeight && t->category != kCategoryCoeff))
        continue;
      const int32_t offset = pBase + t->placementOffset;
      updateTensorAddress(t->name, static_cast<uint32_t>(pDeviceAddress + offset));
      // Size and bytes are read before the binding at the end, which gives the tensor its new
      // storage.
      const uint64_t size = t->size;
      uint8_t* dst = static_cast<uint8_t*>(pHost) + offset;
      if (t->bytes() && pHost) {
        // The data may already lie at its destination, and memcpy must not be given overlapping
        // ranges.
        if (t->bytes() != dst)
          std::memcpy(dst, t->bytes(), size);
        if (std::unique_ptr<QELVDevice>& device = QELVDevice::getInstance())
          device->syncMemory(pHost, offset, size);
      }
      if (int32_t rc = bindToRegion(*t, pHost, pDeviceAddress, offset, size, pFd))
        return rc;
    }
  return 0;
}

// Gathers look-up tables and register commands in one buffer. The first pass gives out the places,
// the second copies and rebinds.
int32_t QELVJob::bindConstantTensors(const SubGraphList& pSubGraphs) {
  uint64_t total = 0;
  for (const auto& graph : pSubGraphs)
    for (const auto& t : graph->tensors)
      if (t && (t->category == kCategoryLut || t->category == kCategoryRegCmd)) {
        // Tensors are packed without gaps: sizes 80 and 48 land at 0 and 80, 128 bytes in all.
        // Task records count offsets in units of 8 bytes, so sizes should be multiples of 8.
        t->placementOffset = static_cast<int32_t>(total);
        t->npuByteSize = static_cast<int32_t>(t->size);
        total += t->size;
      }
  if (total == 0)
    return 0;
  constBuffer = std::make_shared<QELVTensor>();
  if (constBuffer->allocate(total, kCpuMemory, 0) != 0)
    return kNoMemory;
  for (const auto& graph : pSubGraphs)
    for (const auto& t : graph->tensors) {
      if (!t || (t->category != kCategoryLut && t->category != kCategoryRegCmd))
        continue;
      // The copy must precede attachBuffer, after which bytes() no longer leads to the old data.
      if (t->bytes())
        std::memcpy(constBuffer->bytes() + t->placementOffset, t->bytes(), t->size);
      if (int32_t rc = t->attachBuffer(constBuffer->data, static_cast<uint64_t>(t->npuByteSize),
                                       constBuffer->offset + static_cast<uint32_t>(t->placementOffset),
                                       constBuffer->memKind, 0))
        return rc;
    }
  return 0;
}

// Looks for the operator that produces pName, appends two of its parameters to pOut and redirects
// part of its address commands to pDest. The result is 0 even if no operator matches; pOut is then
// unchanged.
int32_t QELVJob::updateAfterProcAddress(const std::string& pName,
                                        const std::shared_ptr<QELVTensor>& pDest,
                                        std::vector<int32_t>& pOut, bool pUpperPart) {
  for (const auto& graph : subGraphs)
    for (const auto& op : graph->operators) {
      // The model build names an operator by its compute operator's type.
      if (op->type != "cxAfterProc")
        continue;
      for (int32_t index : op->outputs) {
        // Indices out of range are skipped here, not treated as errors.
        if (index < 0 || static_cast<size_t>(index) >= graph->tensors.size() ||
            graph->tensors[index]->name != pName)
          continue;
        auto it = addressInfo.find(pName);
        if (it == addressInfo.end())
          return -1;
        // Parameters missing from a short list count as 0.
        const std::vector<int32_t>& words = op->paramWords;
        const int32_t w0 = words.size() > 0 ? words[0] : 0;
        const int32_t m = words.size() > 2 ? words[2] : 0;
        const int32_t w3 = words.size() > 3 ? words[3] : 0;
        pOut.push_back(w0);
        pOut.push_back(w3);
        const uint64_t a = pDest->offset + pDest->deviceAddress;
        // m splits the commands by offset, and one call handles one side. With m = 0x1000, the
        // upper part's offsets 0x1000 and 0x1800 become a and a + 0x800.
        for (const AddressRef& ref : it->second) {
          int32_t rc = 0;
          if (!pUpperPart && ref.offset < m)
            rc = updateCommandValue(ref.ref, static_cast<uint32_t>(a));
          else if (pUpperPart && ref.offset >= m)
            rc = updateCommandValue(ref.ref, static_cast<uint32_t>(a + (ref.offset - m)));
          if (rc != 0) {
            QELV_LOG_E("failed to update tensor addr!, tensor name: %s", qelv::quoted(pName).c_str());
            return rc;
          }
        }
      }
    }
  return 0;
}

// Appends two values for each matching input, with 0 for a missing one. An unknown name also
// returns 0, so the caller has to look at pOut's size.
int32_t QELVJob::getOutputOperatorParams(const std::string& pName, std::vector<int32_t>& pOut) {
  for (const auto& graph : subGraphs)
    for (const auto& op : graph->operators) {
      if (op->type != "OutputOperator")
        continue;
      for (int32_t index : op->inputs)
        if (graph->tensors.at(static_cast<size_t>(index))->name == pName) {
          pOut.push_back(op->paramWords.size() > 0 ? op->paramWords[0] : 0);
          pOut.push_back(op->paramWords.size() > 1 ? op->paramWords[1] : 0);
        }
    }
  return 0;
}

// Makes the tensor named pName plus "_afterproc" share the storage of pName. The slots are walked
// in order, so the source has to come before its counterpart; the alias is carried on into later
// graphs.
int32_t QELVJob::aliasAfterProcTensor(const std::string& pName) {
  std::shared_ptr<QELVTensor> alias;
  for (const auto& graph : subGraphs)
    for (auto& slot : graph->tensors) {
      if (!slot)
        continue;
      if (slot->name == pName) {
        // copyRecord() leaves out the storage fields, so they are set here one by one. Both
        // tensors then refer to the same memory.
        alias = copyRecord(*slot);
        alias->data = slot->data;
        alias->size = slot->size;
        alias->offset = slot->offset;
        alias->memKind = slot->memKind;
        alias->fd = slot->fd;
        alias->deviceAddress = slot->deviceAddress;
      } else if (alias && slot->name == pName + "_afterproc") {
        // Renames the copy; the source tensor keeps its own name.
        alias->name = pName + "_afterproc";
        slot = alias;
      }
    }
  return 0;
}

} // namespace qelv
