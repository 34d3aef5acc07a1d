# Copies the generated Python modules of the model table (SRC) into the
# package directory (DST), leaving the package's own __init__.py, its own
# reader of the root table (Model.py), the target description that
# compiler/common generates (TargetDescription.py) and the optimiser's pass
# lists that compiler/passes generates (OptimizerPasses.py) alone, and
# removing modules of tables the schema no longer has.
file(GLOB generated RELATIVE ${SRC} ${SRC}/*.py)
list(REMOVE_ITEM generated __init__.py Model.py)
file(GLOB existing RELATIVE ${DST} ${DST}/*.py)
list(REMOVE_ITEM existing __init__.py Model.py TargetDescription.py OptimizerPasses.py)
# (A script that cmake -P runs sets no policies, and before CMake 4 IN_LIST
# is an operator only under one of them: list(FIND) here.)
foreach(f ${existing})
  list(FIND generated ${f} at)
  if(at EQUAL -1)
    file(REMOVE ${DST}/${f})
  endif()
endforeach()
# flatc names a builder's parameter after its field: a field called From
# gives a parameter "from", which Python cannot parse. Such parameters are
# renamed with a trailing underscore.
set(keywords and as assert async await break class continue def del elif else except finally for
    from global if import in is lambda nonlocal not or pass raise return try while with yield)
foreach(f ${generated})
  file(READ ${SRC}/${f} text)
  foreach(k ${keywords})
    string(REGEX REPLACE "([(,] ?)${k}([),])" "\\1${k}_\\2" text "${text}")
  endforeach()
  set(old "")
  if(EXISTS ${DST}/${f})
    file(READ ${DST}/${f} old)
  endif()
  if(NOT text STREQUAL old)
    file(WRITE ${DST}/${f} "${text}")
  endif()
endforeach()
