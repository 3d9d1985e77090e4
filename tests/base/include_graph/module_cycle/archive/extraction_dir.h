#pragma once
int extraction_dir_make();
