# Sources of the learned features: tensors, the neural-network layers, the networks' input layers
# and the networks themselves (passes, training, descriptions), FLIM networks and their adaptive
# decoders, and the convolutional networks of kernel banks.
list(APPEND VEK_SOURCES
  src/features/vekTensor.cpp
  src/features/vekDeepLearning.cpp
  src/features/vekNetworkInput.cpp
  src/features/vekNetwork.cpp
  src/features/vekFLIM.cpp
  src/features/vekFLIMLearn.cpp
  src/features/vekDecode.cpp
  src/features/vekConvNetwork.cpp
  src/features/vekConvNetworkApply.cpp
)
