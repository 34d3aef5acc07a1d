"""The table of the graph optimiser's rewrite rules and the pattern tests
that hold each: every rule of ``graph_rewrites`` and ``convert_rules`` has a
row, and every test a row names builds the rule's own pattern and compares
ONNX Runtime's outputs before and after the rewrite (the comparing helpers
run each pattern on values of both signs, all below 0 and all above 0). A
rule added to the tables without such a test fails here.

A row is "rule name": ("test file stem::test function", ...). To add one,
write the pattern test beside the rule's neighbours (tests/test_rewrites_*.py
with ``rewrite_support.check``, or the layout, cleanup and norm/act/LSTM rule
files with their helpers), then name it here. A rule sound only under a
condition on the graph (values of 0 or more, a mode, a whole factor) has a
row of its pattern where the condition holds and where it does not.

The compiler's pipeline steps are held the same way by COMPILER_STEPS: a
step that rewrites the compute graph names the tests that run its result
against ONNX Runtime on the original model (its ONNX optimiser passes are
held one by one by test_compiler_onnx_opt's
test_every_backend_pass_and_every_own_pass_has_its_fixtures); every other
step is named in COMPILER_STEPS_KEEPING with what it does instead. The
quantisation balancer's rules, which change ranges and not the graph, are
held the same way by test_balancer_patterns."""

import ast
import os
import re

from qelv.api.graph_rewrites import convert_rules, graph_rewrites

TESTS = os.path.dirname(os.path.abspath(__file__))

# The helpers that run a rewritten pattern and the original under ONNX
# Runtime and compare their outputs.
COMPARING = re.compile(r"\b(check|same_under_ort|same_results|assert_same_outputs|merge|assert_allclose)\(")
# The helpers that draw the pattern's values of both signs, all below 0 and
# all above 0 (refiner_models.signed_variants), or call it.
SIGNED = re.compile(r"\b(check|same_under_ort|same_results|merge|signed_variants)\b")
# The compiler's step tests run the original under ONNX Runtime beside the
# rewritten graph.
COMPILER_COMPARING = re.compile(
    r"\b(assert_same_outputs|assert_allclose|same_outputs|ort_session|ort_run|check_equal|build_and_run|"
    r"host_run_faults)\(")

# Rules over cxDataConvert, the conversion between element types that a
# quantised graph carries; ONNX Runtime has no such operator, and their tests
# check the types and the quantisation table the rule leaves.
TYPE_CONVERSIONS = {
    "fuse_two_dataconvert": ("test_cleanup_rules::test_fuse_two_dataconvert",
                             "test_cleanup_rules::test_fuse_two_dataconvert_refuses_types_that_do_not_meet"),
    "remove_invalid_dataconvert": ("test_cleanup_rules::test_remove_invalid_dataconvert",),
    "remove_dataconvert_for_q_op": ("test_cleanup_rules::test_dataconvert_island_of_one_operator_is_taken_back",
                                    "test_cleanup_rules::test_dataconvert_islands_left_alone"),
}

RULE_TESTS = {
    "fuse_mul_into_gemm": (
        "test_rewrites_gemm::test_mul_into_gemm",
        "test_rewrites_gemm::test_mul_into_gemm_copies_a_weight_that_another_gemm_reads"),
    "fuse_transpose_reshape_into_gemm": (
        "test_rewrites_gemm::test_transpose_into_gemm",
        "test_rewrites_gemm::test_transpose_into_gemm_worked_example_and_partial_flatten"),
    "fuse_add_into_gemm": (
        "test_rewrites_gemm::test_add_into_gemm",
        "test_rewrites_gemm::test_add_into_gemm_checks_the_merged_bias"),
    "fuse_bn_into_conv": (
        "test_rewrites_conv::test_bn_into_conv",
        "test_rewrites_conv::test_bn_into_conv_declines_parameters_that_are_no_constants"),
    "fuse_bn_into_deconv": (
        "test_rewrites_conv::test_bn_into_conv",
        "test_rewrites_shape_pool::test_pytorch_pixel_shuffle_and_conv_transpose_take_the_deconv_forms"),
    "fuse_add_into_conv": (
        "test_rewrites_conv::test_add_into_conv",
        "test_rewrites_conv::test_add_into_conv_declines_a_residual_connection"),
    "fuse_mul_into_conv": ("test_rewrites_conv::test_mul_into_conv",),
    "fuse_mul_into_conv2": (
        "test_rewrites_conv::test_mul_into_conv",
        "test_rewrites_conv::test_mul_into_conv_declines_a_mul_that_widens_its_data"),
    "fuse_pad_into_maxpool": ("test_rewrites_elementwise::test_pad_folded_into_the_next_operator",),
    "fuse_relu_into_clip": (
        "test_rules_norm_act_lstm::test_relu_folds_into_a_clip_with_an_upper_bound_of_zero_or_more",),
    "fuse_two_reshape": (
        "test_layout_rules::test_fuse_two_reshape_keeps_a_graph_input_in_front_of_the_pair",
        "test_layout_rules::test_fuse_two_reshape_keeps_a_target_that_copies_extents"),
    "fuse_two_transpose": (
        "test_layout_rules::test_fuse_two_transpose",
        "test_layout_rules::test_transpose_read_elsewhere_is_not_fused"),
    "fuse_two_add": (
        "test_rewrites_elementwise::test_two_adds_copy_a_constant_that_another_node_reads",
        "test_rewrites_elementwise::test_two_elementwise_in_a_row"),
    "fuse_two_mul": ("test_rewrites_elementwise::test_two_elementwise_in_a_row",),
    "fuse_two_1x1_conv": ("test_rewrites_elementwise::test_two_1x1_convolutions_of_a_permutation_become_a_reshape",),
    "fuse_two_slice": (
        "test_layout_rules::test_fuse_two_slice",
        "test_layout_rules::test_fuse_two_slice_worked_case_and_shared_constants"),
    "fuse_transpose_reshape_transpose": (
        "test_layout_rules::test_fuse_transpose_reshape_transpose",
        "test_layout_rules::test_transpose_reshape_transpose_left_alone"),
    "fuse_pad_into_conv": ("test_rewrites_elementwise::test_pad_folded_into_the_next_operator",),
    "fuse_pad_into_avgpool": ("test_rewrites_elementwise::test_pad_folded_into_the_next_operator",),
    "fuse_slice_into_conv": (
        "test_layout_rules::test_fuse_slice_into_conv",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "fuse_lstm_union": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_chains_of_single_step_lstms_become_one"),
    "fuse_bilstm_union": ("test_rules_norm_act_lstm::test_chains_of_single_step_lstms_become_one",),
    "fuse_forward_backward_bilstm": (
        "test_rules_norm_act_lstm::test_forward_and_backward_lstms_become_one_bidirectional",),
    "replace_reshape_gemm_by_conv": ("test_rewrites_gemm::test_gemm_after_flatten_to_conv",),
    "replace_flatten_gemm_by_conv": ("test_rewrites_gemm::test_gemm_after_flatten_to_conv",),
    "replace_transpose_by_deconv": (
        "test_rewrites_shape_pool::test_pytorch_pixel_shuffle_and_conv_transpose_take_the_deconv_forms",
        "test_rewrites_shape_pool::test_pixel_shuffle_to_deconv"),
    "replace_min_relu_by_clip": ("test_rules_norm_act_lstm::test_min_and_relu_become_a_clip",),
    "replace_relu_min_by_clip": ("test_rules_norm_act_lstm::test_min_and_relu_become_a_clip",),
    "replace_torch_softmax": (
        "test_rules_norm_act_lstm::test_chains_are_replaced_only_when_every_link_and_constant_fits",
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator"),
    "replace_mxnet_softmax": (
        "test_rules_norm_act_lstm::test_chains_are_replaced_only_when_every_link_and_constant_fits",
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator"),
    "replace_tf_dilation_conv": ("test_rewrites_shape_pool::test_tf_dilated_conv",),
    "replace_tf_dilation_conv2": ("test_rewrites_shape_pool::test_tf_dilated_conv",),
    "replace_tf_dilation_conv_transpose": ("test_rewrites_shape_pool::test_tf_dilated_conv",),
    "replace_mul_add_by_bn": (
        "test_rewrites_conv::test_mul_add_to_bn",
        "test_rewrites_conv::test_mul_add_after_a_conv_ends_in_the_conv"),
    "replace_tf_prelu": (
        "test_rules_norm_act_lstm::test_tf_prelu_and_single_slope_prelu",
        "test_rules_norm_act_lstm::test_small_activation_chains"),
    "replace_tf_group_norm": ("test_rules_norm_act_lstm::test_tf_group_norm_becomes_an_instance_norm",),
    "replace_torch_hardswish": (
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator",
        "test_rules_norm_act_lstm::test_small_activation_chains"),
    "replace_torch_hardswish2": (
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator",
        "test_rules_norm_act_lstm::test_small_activation_chains"),
    "replace_cxswish": (
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator",
        "test_rules_norm_act_lstm::test_small_activation_chains"),
    "replace_torch_layernorm": (
        "test_rules_norm_act_lstm::test_chains_are_replaced_only_when_every_link_and_constant_fits",
        "test_rules_norm_act_lstm::test_layer_norm_takes_its_scale_and_shift_and_one_leading_dimension_off_lite"),
    "replace_torch_layernorm2": (
        "test_rules_norm_act_lstm::test_chains_are_replaced_only_when_every_link_and_constant_fits",),
    "replace_torch_gelu": (
        "test_rules_norm_act_lstm::test_chains_are_replaced_only_when_every_link_and_constant_fits",
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator"),
    "replace_torch_gelu2": ("test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator",),
    "replace_matmul_add_by_gemm": (
        "test_rewrites_gemm::test_matmul_to_gemm",
        "test_rewrites_gemm::test_matmul_to_gemm_data_operands"),
    "replace_split_concat_by_reshape": (
        "test_layout_rules::test_split_concat_to_reshape",
        "test_layout_rules::test_split_concat_in_another_order_stays"),
    "replace_exp_add_log_by_softplus": (
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator",
        "test_rules_norm_act_lstm::test_small_activation_chains"),
    "replace_softplus_tanh_mul_by_cxmish": (
        "test_rules_norm_act_lstm::test_pytorch_exports_become_one_operator",
        "test_rules_norm_act_lstm::test_small_activation_chains"),
    "replace_parallel_slice_by_split": (
        "test_layout_rules::test_parallel_slices_to_split",
        "test_layout_rules::test_parallel_slices_names_and_other_readers"),
    "replace_lstm_union": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "replace_lstm_union2": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "replace_lstm_union3": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "replace_lstm_union6": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "replace_lstm_union7": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "replace_lstm_union8": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "replace_lstm_union9": (
        "test_rules_norm_act_lstm::test_unrolled_gemm_cells_become_lstm_steps_and_then_one_lstm",
        "test_rules_norm_act_lstm::test_unrolled_matmul_cells_become_lstm_steps"),
    "remove_invalid_reshape": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_cast": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_slice": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_add": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_sub": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_mul": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_expand": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_concat": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_invalid_split": ("test_cleanup_rules::test_remove_invalid_node",),
    "remove_parallel_relu": ("test_cleanup_rules::test_equal_siblings_are_merged_into_the_first",),
    "remove_parallel_maxpool": ("test_cleanup_rules::test_sibling_attributes",),
    "remove_parallel_avgpool": ("test_cleanup_rules::test_sibling_attributes",),
    "remove_parallel_reshape": ("test_cleanup_rules::test_reshape_and_slice_siblings",),
    "remove_parallel_transpose": ("test_cleanup_rules::test_sibling_attributes",),
    "remove_parallel_slice": ("test_cleanup_rules::test_reshape_and_slice_siblings",),
    "remove_parallel_cxsoftmax13": ("test_cleanup_rules::test_softmax13_siblings_are_merged",),
    "remove_parallel_cast": ("test_cleanup_rules::test_sibling_attributes",),
    "remove_parallel_sub": ("test_cleanup_rules::test_sub_siblings",),
    "remove_parallel_leakyrelu": ("test_cleanup_rules::test_sibling_attributes",),
    "remove_parallel_1x1_conv": ("test_cleanup_rules::test_conv_siblings",),
    "remove_top_reshape": (
        "test_layout_rules::test_remove_top_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "remove_reshape_afer_add": (
        "test_layout_rules::test_remove_reshape_afer_add",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "remove_reshape_before_concat": (
        "test_layout_rules::test_remove_reshape_before_concat",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "remove_reshape_after_split": (
        "test_layout_rules::test_remove_reshape_after_split",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_reshape_to_transpose": (
        "test_layout_rules::test_convert_reshape_to_transpose",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_transpose_to_reshape": (
        "test_layout_rules::test_convert_transpose_to_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_squeeze_to_reshape": (
        "test_layout_rules::test_convert_node_to_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_unsqueeze_to_reshape": (
        "test_layout_rules::test_convert_node_to_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_flatten_to_reshape": (
        "test_layout_rules::test_convert_node_to_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_dropout_to_reshape": (
        "test_layout_rules::test_convert_node_to_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_identity_to_reshape": (
        "test_layout_rules::test_convert_node_to_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_reshape_relu": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_swap_needs_a_producer_and_spares_expansion_reshapes"),
    "swap_reshape_prelu": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_reshape_leakyrelu": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_reshape_bn": (
        "test_layout_rules::test_swap_keeps_a_leading_constant_operand_and_bn_channel",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_reshape_add": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_reshape_mul": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_swap_keeps_a_leading_constant_operand_and_bn_channel"),
    "swap_reshape_softmax": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_reshape_cxsoftmax13": ("test_layout_rules::test_random_transpose_reshape_chains",),
    "swap_reshape_exp": ("test_layout_rules::test_random_transpose_reshape_chains",),
    "swap_reshape_tanh": ("test_layout_rules::test_random_transpose_reshape_chains",),
    "swap_reshape_transpose": (
        "test_layout_rules::test_swap_reshape",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_transpose_clip": (
        "test_layout_rules::test_swap_transpose",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_transpose_relu": (
        "test_layout_rules::test_swap_transpose",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "swap_transpose_mul": (
        "test_layout_rules::test_swap_transpose",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_resize_to_deconv": (
        "test_rewrites_shape_pool::test_a_nearest_resize_by_2_becomes_a_deconv_only_where_it_gives_the_resize",
        "test_rewrites_shape_pool::test_resize_to_deconv"),
    "convert_matmul_to_gemm": (
        "test_rewrites_gemm::test_matmul_to_gemm",
        "test_rewrites_gemm::test_matmul_to_gemm_data_operands"),
    "convert_gemm_by_conv": (
        "test_rewrites_gemm::test_gemm_by_conv",
        "test_rewrites_gemm::test_gemm_by_conv_with_a_constant_first_operand",
        "test_rewrites_gemm::test_gemm_of_two_data_operands_becomes_a_matmul"),
    "convert_reduce_sum_to_conv": ("test_rewrites_elementwise::test_reduce_sum_to_conv",),
    "convert_reduce_mean_to_avgpool": ("test_rewrites_shape_pool::test_reduce_mean_to_avgpool",),
    "convert_reverse_by_conv": (
        "test_rules_norm_act_lstm::test_reverse_sequence_as_a_convolution",
        "test_rules_norm_act_lstm::test_chains_of_single_step_lstms_become_one"),
    "convert_global_avgpool_to_conv": (
        "test_rewrites_shape_pool::test_global_avgpool_to_convolutions",
        "test_rewrites_tiling::test_global_avgpool_as_factored_convolutions"),
    "convert_avgpool_to_global": ("test_rewrites_shape_pool::test_avgpool_to_global",),
    "convert_conv_to_pad_conv": ("test_rewrites_conv::test_conv_padding_to_pad",),
    "convert_div_to_mul": ("test_rewrites_elementwise::test_sub_and_div_by_constants",),
    "convert_expand_to_mul": (
        "test_rewrites_elementwise::test_expand_to_mul",
        "test_rewrites_elementwise::test_expand_with_a_computed_shape_declines"),
    "convert_sub_to_add": ("test_rewrites_elementwise::test_sub_and_div_by_constants",),
    "convert_where_to_sub_mul": ("test_rewrites_conv::test_where_to_arithmetic",),
    "convert_gather_to_reshape": (
        "test_layout_rules::test_gather_conversions",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_gather_to_slice_reshape": (
        "test_layout_rules::test_gather_conversions",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_prelu_to_leakyrelu": ("test_rules_norm_act_lstm::test_tf_prelu_and_single_slope_prelu",),
    "convert_lstm_to_cxlstm": (
        "test_rules_norm_act_lstm::test_lstm_forms_that_cxlstm_does_not_take_stay",
        "test_rules_norm_act_lstm::test_pytorch_lstm_becomes_cxlstm"),
    "convert_1x1_resize_to_tile": ("test_rewrites_shape_pool::test_1x1_resize_to_tile",),
    "convert_concat_to_conv_concat": (
        "test_layout_rules::test_concat_to_conv_concat",
        "test_layout_rules::test_concat_of_softmax_outputs_stays_and_repeats_share_a_convolution"),
    "convert_split_to_conv_split": (
        "test_layout_rules::test_split_to_conv_split",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_sub_to_conv_sub": ("test_rewrites_elementwise::test_sub_with_a_one_channel_operand",),
    "convert_mul_to_channel_pixel_mul": ("test_rewrites_conv::test_mul_to_channel_or_pixel_mul",),
    "convert_deconv_to_cxconvtransposepad_conv": (
        "test_rewrites_conv::test_odd_stride_deconvolution_becomes_a_spread_and_a_convolution",
        "test_rewrites_shape_pool::test_odd_stride_deconv_to_padding_and_conv"),
    "convert_layernorm_to_reshape_layernorm": (
        "test_rules_norm_act_lstm::test_layer_norm_reshape_to_one_leading_dimension",
        "test_rules_norm_act_lstm::test_layer_norm_takes_its_scale_and_shift_and_one_leading_dimension_off_lite"),
    "convert_matmul_to_matmul_reshape": ("test_rewrites_gemm::test_matmul_by_a_constant_vector",),
    "convert_3dconv_to_2dconv": ("test_rewrites_shape_pool::test_3d_conv_to_2d",),
    "convert_group_conv2d_to_conv2d": ("test_rewrites_shape_pool::test_group_conv_to_dense",),
    "convert_tf_nhwc_to_nchw": (
        "test_layout_rules::test_nhwc_to_nchw",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "convert_keepdims_to_1_reducemean": (
        "test_rewrites_elementwise::test_keepdims_0_to_1",
        "test_rewrites_elementwise::test_keepdims_reshape_goes_behind_the_casts_that_follow_alone"),
    "convert_keepdims_to_1_reducemax": ("test_rewrites_elementwise::test_keepdims_0_to_1",),
    "convert_keepdims_to_1_reducemin": ("test_rewrites_elementwise::test_keepdims_0_to_1",),
    "convert_keepdims_to_1_reducesum": ("test_rewrites_elementwise::test_keepdims_0_to_1",),
    "convert_keepdims_to_1_argmin": ("test_rewrites_elementwise::test_keepdims_0_to_1",),
    "convert_keepdims_to_1_argmax": (
        "test_rewrites_elementwise::test_keepdims_0_to_1",
        "test_rewrites_elementwise::test_keepdims_reshape_goes_behind_the_casts_that_follow_alone"),
    "convert_depth2space_to_deconv2d": (
        "test_rewrites_shape_pool::test_depth_to_space_to_deconv",
        "test_rewrites_shape_pool::test_pytorch_pixel_shuffle_and_conv_transpose_take_the_deconv_forms"),
    "tiling_global_maxpool": ("test_rewrites_shape_pool::test_global_maxpool_tiling",),
    "tiling_depthwise_conv": ("test_rewrites_tiling::test_depthwise_conv_tiling",),
    "tiling_group_conv_act": ("test_rewrites_tiling::test_group_conv_before_a_swish",),
    "tiling_maxpool": ("test_rewrites_shape_pool::test_maxpool_tiling",),
    "tiling_conv_channelin": (
        "test_rewrites_tiling::test_conv_channel_cut_leaves_quantised_and_grouped_convolutions",
        "test_rewrites_tiling::test_conv_cut_along_its_input_channels"),
    "convert_patch_conv": ("test_rewrites_conv::test_convolutions_beyond_the_limits",),
    "convert_strided_kernel_conv": ("test_rewrites_conv::test_convolutions_beyond_the_limits",),
    "tiling_wide_kernel_conv": ("test_rewrites_conv::test_convolutions_beyond_the_limits",),
    "expand_to_4d_conv": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_deconv": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_avgpool": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_elu": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_sigmoid": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_softmax": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_mul": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_cast": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_add": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_sub": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_div": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_exp": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_log": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_sqrt": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_pow": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_tanh": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_atan": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_sin": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_cos": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_split": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_concat": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_transpose": (
        "test_layout_rules::test_random_transpose_reshape_chains",
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4"),
    "expand_to_4d_cxlayernorm": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_leakyrelu": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_reducemean": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_matmul": (
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4",
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4"),
    "expand_to_4d_slice": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_cxgelu": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_pad": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_expand": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_reducemax": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_reducemin": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_reducesum": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_argmax": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_argmin": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_bn": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_maxpool": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_global_maxpool": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "expand_to_4d_global_avgpool": (
        "test_layout_rules::test_a_reflect_or_edge_pad_of_axis_1_pads_no_channels_at_rank_4",
        "test_layout_rules::test_expanded_matmul_weights_have_rank_4"),
    "squeeze_to_4d_sigmoid": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_mul": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_add": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_pow": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_transpose": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_split": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_concat": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_matmul": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
    "squeeze_to_4d_dataconvert": (
        "test_layout_rules::test_rank4_squeeze_keeps_the_outputs",
        "test_layout_rules::test_random_transpose_reshape_chains"),
}


# The corrections of correct_ops, which bring each operator into the one form
# the rules expect, by the line each logs, and the tests that compare the
# corrected graph with the original under ONNX Runtime.
CORRECTIONS = {
    "duplicate share const": ("test_correct_ops::test_shared_constants_get_a_copy_per_later_reader",),
    "correct int32 const param to int64": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct shape param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct neg var param": ("test_correct_ops::test_batch_norm_statistics",),
    "fuse mean/var to scale/B": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",
                                 "test_correct_ops::test_batch_norm_statistics"),
    "use pad/output_pad to replace output_shape": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct bias shape": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct neg axis param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct starts/ends/axes param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct split param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct slope param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct neg axes param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct perm param": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
    "correct auto_pad attributes": ("test_correct_ops::test_one_operator_forms_keep_their_outputs",),
}


# The compiler's pipeline steps that rewrite the compute graph, and their
# tests against ONNX Runtime.
COMPILER_STEPS = {
    "ONNXOptPass": ("test_compiler_onnx_opt::test_optimizer_pass_rewrites_only_where_the_result_stays",),
    "EliminateIdentity": ("test_compiler_onnx_opt::test_optimizer_pass_rewrites_only_where_the_result_stays",),
    "DivideGlobalAPIntoAPs": ("test_compiler_ir_optimization::test_global_average_pool_becomes_bounded_pools",),
    "ExpandBatchNormalization": ("test_compiler_ir_optimization::test_batch_normalisation_becomes_add_then_mul",),
    "ReplaceGemmByConv": ("test_compiler_ir_optimization::test_fully_connected_gemm_becomes_a_conv_over_the_whole_extent",),
    "PropagateConstWithDiffShape": (
        "test_compiler_ir_optimization::test_shape_only_operators_over_constants_fold_into_the_constant",),
    "QELVBnQuant": ("test_preparation_passes::test_batch_norm_folds_mean_and_variance",),
    "QELVTurnAutoPad": ("test_preparation_passes::test_auto_pad_becomes_explicit_pads",),
    # the pairs it fuses (Conv and an activation, Add or Mul and Relu,
    # Transpose and Reshape), each on its pattern, both host runs
    "QELVFuseOptimizerPass": ("test_compiler_fusions::test_fused_patterns_compute_as_onnx_runtime",),
    "QELVTileChannel": ("test_tiling_passes::test_channel_tiling_equals_the_convolution",),
    "QELVTileGroupConv": ("test_tiling_passes::test_group_tiling_equals_the_convolution",),
    "QELVTileFcBatchFuse": ("test_tiling_passes::test_batch_fuse_equals_the_fully_connected_layer",),
    "QELVTilingPass": ("test_tiling_passes::test_plan_tiles_stitch_into_the_convolution",),
}

# The other pipeline steps: what each does instead of rewriting the graph's
# function.
COMPILER_STEPS_KEEPING = {
    "HostKernelCheck": "checks", "QELVLayerLimitCheck": "checks", "InterpreterPass": "runs the graph",
    "QELVAddFirstConv": "changes nothing", "QELVAddConvBias": "a bias of zeros", "QELVAddReshapeAfterRNN": "changes nothing",
    "QELVAddSecondaryNode": "adds a copy the emitters read", "QELVEliminateQATDataConvert": "element types",
    "QELVInitCastConst": "a buffer of a conversion", "QELVInitRNNConst": "compute zones",
    "QELVPerChannelPrep": "integer constants", "QELVCPUWeightTransposePass": "weight layout",
    "QELVWeightTransposePass": "weight layout", "QELVMultiSurfacePass": "surfaces",
    "QELVOperatorIdGenPass": "ids", "QELVMemStatisticsPass": "figures", "QELVProfileAnalysisPass": "figures",
    "QELVMiniModelBuildPass": "the model file", "QELVModelBuildPass": "the model file",
    "QELVModelExportPass": "the model file", "ReleaseInitializerData": "memory", "addLiveIntervalsPasses": "memory",
    "addMemAllocPasses": "memory", "addMemOperandPasses": "memory", "addTensorSelPasses": "lowering",
}


def _functions(stem, cache={}):
    if stem not in cache:
        path = os.path.join(TESTS, stem + ".py")
        source = open(path).read() if os.path.isfile(path) else ""
        tree = ast.parse(source)
        cache[stem] = {node.name: ast.get_source_segment(source, node) for node in tree.body
                       if isinstance(node, ast.FunctionDef)}
    return cache[stem]


def test_every_rule_of_the_tables_has_a_row():
    rules = list(graph_rewrites) + list(convert_rules)
    rowless = [r for r in rules if r not in RULE_TESTS and r not in TYPE_CONVERSIONS]
    assert not rowless, "rules without a pattern test in RULE_TESTS: {}".format(rowless)
    assert not set(RULE_TESTS) & set(TYPE_CONVERSIONS)
    stale = sorted(set(RULE_TESTS) - set(rules))
    assert not stale, "rows of rules the tables no longer hold: {}".format(stale)


def test_every_row_names_pattern_tests_that_compare_with_onnx_runtime():
    bad = []
    for rule, tests in list(RULE_TESTS.items()) + list(TYPE_CONVERSIONS.items()):
        assert tests, rule
        for test in tests:
            stem, _, name = test.partition("::")
            source = _functions(stem).get(name)
            if source is None:
                bad.append("{}: {} is no test function".format(rule, test))
            elif rule in RULE_TESTS and not COMPARING.search(source):
                bad.append("{}: {} compares no outputs with ONNX Runtime".format(rule, test))
            elif rule in RULE_TESTS and not SIGNED.search(source):
                bad.append("{}: {} compares on values of one draw, not of both signs".format(rule, test))
    assert not bad, "\n".join(bad)


def test_every_correction_of_correct_ops_has_a_row():
    import qelv.api.graph_refiner as refiner

    source = open(refiner.__file__).read() if refiner.__file__.endswith(".py") else None
    if source is None:
        import pytest

        pytest.skip("graph_refiner runs compiled")
    lines = set(re.findall(r"self\._line\(\w+, \"([^\"]+)\"", source))
    assert lines and lines == set(CORRECTIONS), "corrections without a row: {}; rows of no correction: {}".format(
        sorted(lines - set(CORRECTIONS)), sorted(set(CORRECTIONS) - lines))
    bad = []
    for line, tests in CORRECTIONS.items():
        for test in tests:
            stem, _, name = test.partition("::")
            body = _functions(stem).get(name)
            if body is None or not COMPARING.search(body) or not SIGNED.search(body):
                bad.append("{}: {}".format(line, test))
            elif "test_one_operator_forms" in name and '"{}"'.format(line) not in open(
                    os.path.join(TESTS, stem + ".py")).read():
                bad.append("{}: no case of {} logs it".format(line, test))
    assert not bad, "corrections whose named tests do not exist or compare on one draw: {}".format(bad)


def test_every_pipeline_step_of_the_compiler_is_named():
    from conftest import load_libqelvc

    lib = load_libqelvc()
    if lib is None or not hasattr(lib, "_passes"):
        import pytest

        pytest.skip("libqelvc is not built")
    steps = set(lib._passes.pipeline_steps())
    assert not set(COMPILER_STEPS) & set(COMPILER_STEPS_KEEPING)
    assert steps == set(COMPILER_STEPS) | set(COMPILER_STEPS_KEEPING), (
        "steps without a row: {}; rows of no step: {}".format(
            sorted(steps - set(COMPILER_STEPS) - set(COMPILER_STEPS_KEEPING)),
            sorted(set(COMPILER_STEPS) | set(COMPILER_STEPS_KEEPING) - steps)))
    bad = []
    for step, tests in COMPILER_STEPS.items():
        for test in tests:
            stem, _, name = test.partition("::")
            source = _functions(stem).get(name)
            if source is None or not COMPILER_COMPARING.search(source):
                bad.append("{}: {}".format(step, test))
    assert not bad, "steps whose named tests do not exist or compare nothing: {}".format(bad)
