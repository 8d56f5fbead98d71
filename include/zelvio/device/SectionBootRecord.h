/* The 512-byte section boot record of a boot image: parse, serialize, section fields and the
 * chainable djb2 checksum. Plain exported functions, usable from C. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SBR_RAW_SIZE 512
#define SBR_MAGIC 0x5242
#define SBR_MAX_SECTIONS 17
#define SBR_SECTION_NAME_LEN 16

typedef struct {
    char name[SBR_SECTION_NAME_LEN];
    uint32_t size;
    uint32_t offset;
    uint32_t checksum;
    uint8_t type;
    uint8_t flags;
} sbr_section;

typedef struct {
    uint16_t magic;
    sbr_section sections[SBR_MAX_SECTIONS];
} sbr_record;

int sbr_parse(const void* buffer, uint32_t size, sbr_record* record);
int sbr_serialize(const sbr_record* record, void* buffer, uint32_t size);
uint8_t sbr_section_get_bootable(const sbr_section* section);
uint8_t sbr_section_get_ignore_checksum(const sbr_section* section);
uint8_t sbr_section_get_compression(const sbr_section* section);
bool sbr_section_is_valid(const sbr_section* section);
uint32_t sbr_initial_checksum(void);
uint32_t sbr_compute_checksum_prev(const void* data, uint32_t length, uint32_t previous);
uint32_t sbr_compute_checksum(const void* data, uint32_t length);
void sbr_section_set_name(sbr_section* section, const char* name);
void sbr_section_set_size(sbr_section* section, uint32_t size);
void sbr_section_set_offset(sbr_section* section, uint32_t offset);
void sbr_section_set_checksum(sbr_section* section, uint32_t checksum);
void sbr_section_set_type(sbr_section* section, uint8_t type);
void sbr_section_set_bootable(sbr_section* section, bool bootable);
void sbr_section_set_ignore_checksum(sbr_section* section, bool ignore);
void sbr_section_set_compression(sbr_section* section, uint8_t compression);

#ifdef __cplusplus
}
#endif
